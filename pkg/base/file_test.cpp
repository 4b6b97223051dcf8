/*
 * Runs directory creation and WriteAll against the real kernel, using temporary directories, pipes
 * and socket pairs. The fixture pins the umask so that modes can be compared exactly. The write
 * tests depend on how much the kernel buffers: one drains the channel from a second thread,
 * another lets it fill up on purpose.
 */
#include "pkg/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vigil::base {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty directory and removes it with its contents afterwards.
class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vigil-mkdir-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable array; dir_ keeps a copy after the
    // array is gone.
    dir_ = ::mkdtemp(tmpl);
    // The umask belongs to the whole process, so the old one is kept for TearDown. With 022, the
    // modes 0755, 0750 and 0700 used below pass unchanged.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(MkdirAllTest, MakesEveryMissingElementWithTheMode) {
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b//c/", 0750));
  EXPECT_EQ(Mode(dir_ + "/a"), 0750u);
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0750u);
  // Existing directories are left as they are; the default mode is 0755 less the umask.
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/d"));
  // Still 0750, although the call above ran with 0755.
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0750u);
  EXPECT_EQ(Mode(dir_ + "/a/b/d"), 0755u);
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b/c"));
  // Elements are made as written: ".." steps out of one that is made first.
  ASSERT_TRUE(MkdirAll(dir_ + "/x/y/../z"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/x/y"));
  // "y/.." leads back to x, so z lands beside y.
  EXPECT_TRUE(fs::is_directory(dir_ + "/x/z"));
}

TEST_F(MkdirAllTest, PrivateDirectoryBelowOrdinaryParents) {
  ASSERT_TRUE(MkdirAll(dir_ + "/p/q/private", 0700, 0755));
  EXPECT_EQ(Mode(dir_ + "/p"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/p/q"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/p/q/private"), 0700u);
  // A trailing slash still names the private one.
  ASSERT_TRUE(MkdirAll(dir_ + "/p/other/", 0700, 0755));
  EXPECT_EQ(Mode(dir_ + "/p/other"), 0700u);
}

TEST_F(MkdirAllTest, MkdirMakesOneLevel) {
  ASSERT_TRUE(Mkdir(dir_ + "/one", 0750));
  EXPECT_EQ(Mode(dir_ + "/one"), 0750u);
  struct Case {
    std::string path;
    std::string error;
    int err;
  } cases[] = {
      {dir_ + "/one", "mkdir " + dir_ + "/one: file exists", EEXIST},
      {dir_ + "/x/y", "mkdir " + dir_ + "/x/y: no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    // The second case lacks its parent x, which Mkdir does not make.
    auto made = Mkdir(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().text(), c.error);
    EXPECT_EQ(made.error().sys_errno(), c.err);
  }
}

TEST_F(MkdirAllTest, AFileInTheWayFails) {
  std::ofstream(dir_ + "/file") << "x";
  for (const std::string& p : {dir_ + "/file", dir_ + "/file/sub"}) {
    SCOPED_TRACE(p);
    auto made = MkdirAll(p);
    ASSERT_FALSE(made);
    // Both paths give the same text: for "/file/sub" the recursion reaches "/file" and reports
    // that element.
    EXPECT_EQ(made.error().text(), "mkdir " + dir_ + "/file: not a directory");
  }
}

// A pipe (or stream socket pair) closed on destruction; [0] reads, [1] writes.
struct Channel {
  explicit Channel(bool socket) {
    if (socket) {
      // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
      // constructor.
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
  }
  ~Channel() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseReader() {
    ::close(fds[0]);
    // Keeps the destructor from closing a number that may belong to another descriptor by then.
    fds[0] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(WriteAll, ContinuesPartialWritesUntilEverythingIsWritten) {
  for (WriteMode mode : {WriteMode::kAll, WriteMode::kSocket}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // send works on sockets only, so kSocket gets a socket pair and kAll a pipe.
    Channel ch(mode == WriteMode::kSocket);
    // Several times what the kernel buffers, so that the reader has to drain in between.
    const std::string data(1 << 20, 'x');
    // Filled by the reader thread alone and looked at only after join, so it needs no lock.
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(ch.fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    size_t written = 0;
    EXPECT_EQ(WriteAll(ch.fds[1], data, mode, &written), 0);
    ::close(ch.fds[1]);
    // The close above gives the reader its end of stream; without it, join would wait forever.
    ch.fds[1] = -1;
    reader.join();
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(got, data);
  }
}

TEST(WriteAll, FullDescriptorStopsWithWhatWentOut) {
  struct Case {
    WriteMode mode;
    int want;
  };
  const Case cases[] = {
      {WriteMode::kAll, EAGAIN},
      {WriteMode::kOneCall, EIO},  // the short write itself fails, before any EAGAIN
      {WriteMode::kSocket, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Channel ch(c.mode == WriteMode::kSocket);
    // Nobody reads until WriteAll has returned, so a blocking descriptor would hang the test in
    // the modes that continue.
    ASSERT_EQ(::fcntl(ch.fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string data(4 << 20, 'x');
    // Cleared so that the check below can tell that EIO was answered without touching errno.
    errno = 0;
    size_t written = 0;
    EXPECT_EQ(WriteAll(ch.fds[1], data, c.mode, &written), c.want);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    if (c.mode == WriteMode::kOneCall) {
      EXPECT_EQ(errno, 0);  // left for the caller as it was
    }
    std::string drained(written, '\0');
    size_t got = 0;
    // Counts bytes instead of reading to the end of the stream: the write end is still open, so
    // one more read would block. A single read may also return less than asked.
    while (got < written) {
      const ssize_t n = ::read(ch.fds[0], drained.data() + got, written - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(drained, data.substr(0, written));
  }
}

TEST(WriteAll, FailuresAnswerTheErrno) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  // A call that fails outright reports its own errno in kOneCall mode too; EIO is for short
  // writes.
  EXPECT_EQ(WriteAll(-1, "x", WriteMode::kOneCall), EBADF);
  // A peer that went away: EPIPE, without the SIGPIPE that would end this test's process.
  Channel ch(true);
  ch.CloseReader();
  // Starts at 1 so that the 0 below proves WriteAll stores the count on failure as well.
  size_t written = 1;
  EXPECT_EQ(WriteAll(ch.fds[1], "x", WriteMode::kSocket, &written), EPIPE);
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace vigil::base
