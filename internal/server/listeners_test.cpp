#include "internal/server/listeners.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/file.h"
#include "pkg/base/lock_file.h"

namespace vigil::server {
namespace {

namespace fs = std::filesystem;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The lock beside a socket path keeps a second daemon off it: refused before the socket file is
// touched, and served once the lock is free (a dead daemon's socket file is replaced).
TEST(Listeners, ASocketPathLockedByAnotherDaemonIsLeftAlone) {
  std::string tmpl = (fs::temp_directory_path() / "listeners_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "run/waf.sock").string();
  fs::create_directories(dir / "run");
  std::ofstream(path) << "theirs";
  {
    auto theirs = base::LockFile::Acquire(path + ".lock");
    ASSERT_TRUE(theirs);
    auto refused = AcquireListener(path);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(
        fmt::format("socket {} is in use by another daemon: {}.lock is held by process {}", path,
                    path, ::getpid())))
        << refused.error().text();
    EXPECT_EQ(base::ReadFile(path).value_or(""), "theirs");
  }
  auto mine = AcquireListener(path);
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_TRUE(IsSocket(path));
  // Its socket file removed, the path gets a new listener, which shares the lock with the one a
  // running server may still hold.
  fs::remove(path);
  auto again = AcquireListener(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->get(), mine->get());
  EXPECT_TRUE(IsSocket(path));
  EXPECT_FALSE(base::LockFile::Acquire(path + ".lock"));

  KeepOnlyListeners({});
  mine->reset();
  again->reset();
  EXPECT_TRUE(base::LockFile::Acquire(path + ".lock"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vigil::server
