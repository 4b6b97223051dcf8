/*
 * Exercises the lock within one process, against a forked child that is killed, and the removal of
 * files by identity. Each test works in a fresh temporary directory. The child takes the lock with
 * plain system calls and writes its id in the same form Holder reads, so the parent's Acquire can
 * name it.
 */
#include "pkg/base/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/base/file.h"

namespace vigil::base {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lockfile_XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LockFileTest, OneHolderAtATimeNamedToTheOthers) {
  const std::string path = (dir_ / "x.lock").string();
  {
    auto held = LockFile::Acquire(path);
    ASSERT_TRUE(held) << held.error().text();
    // flock belongs to the open file, not to the process, so a second open of the same path is
    // refused even here.
    auto again = LockFile::Acquire(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sys_errno(), EWOULDBLOCK);
    const std::string self = fmt::format("{} is held by process {} (", path, ::getpid());
    EXPECT_TRUE(again.error().text().starts_with(self)) << again.error().text();
    EXPECT_NE(again.error().text().find("base_test"), std::string::npos);
  }
  // Let go with the object; the file stays.
  EXPECT_TRUE(LockFile::Acquire(path));
  EXPECT_TRUE(fs::exists(path));

  // Acquire creates the file but not its directory.
  auto missing = LockFile::Acquire((dir_ / "no/x.lock").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "no/x.lock").string() + ": no such file or directory");
}

// Another process holds the lock until it dies, however it dies.
TEST_F(LockFileTest, ReleasedWhenTheHolderDies) {
  const std::string path = (dir_ / "x.lock").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the test's other threads do not exist in the child.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char pid[16];
    int n = 0;
    // Digits come out last first, so 123 is stored as "321"; the next loop writes them in reverse
    // order.
    for (pid_t p = ::getpid(); p > 0; p /= 10) pid[n++] = static_cast<char>('0' + p % 10);
    for (int i = 0; i < n; ++i) (void)!::write(fd, &pid[n - 1 - i], 1);
    // Keeps the descriptor open, and with it the lock, until the signal arrives.
    for (;;) ::pause();
  }
  // The child writes its id once it holds the lock.
  for (int i = 0; i < 500 && ReadFile(path).value_or("") != std::to_string(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto refused = LockFile::Acquire(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with(fmt::format("{} is held by process {}", path, child)))
      << refused.error().text();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // waitpid has returned by now, so the child is gone and its descriptor closed.
  EXPECT_TRUE(LockFile::Acquire(path));
}

TEST_F(LockFileTest, RemoveIfStillLeavesAnotherFile) {
  const std::string path = (dir_ / "s").string();
  std::ofstream(path) << "mine";
  const auto mine = IdentityOf(path);
  ASSERT_TRUE(mine);
  std::ofstream(dir_ / "other") << "theirs";
  // The rename puts a different inode at the same path, which is what the saved identity must
  // detect.
  fs::rename(dir_ / "other", path);
  EXPECT_FALSE(RemoveIfStill(path, *mine));
  EXPECT_EQ(*ReadFile(path), "theirs");
  EXPECT_TRUE(RemoveIfStill(path, *IdentityOf(path)));
  EXPECT_FALSE(fs::exists(path));
  // With nothing left at the path there is no identity to compare, and the answer is false.
  EXPECT_FALSE(RemoveIfStill(path, *mine));
}

}  // namespace
}  // namespace vigil::base
