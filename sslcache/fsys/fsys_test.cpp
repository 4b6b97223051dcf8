#include "sslcache/fsys/fsys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

namespace sslcache::fsys {
namespace {

// Times in these tests are printed in UTC; set before any test starts a thread.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

TEST(Time, GoTextAndOrder) {
  EXPECT_EQ(FormatTime(Time{}), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatTime(Time{1709622489, 120000000}), "2024-03-05 07:08:09.12 +0000 UTC");
  EXPECT_EQ(FormatTime(Time{1709622489, 0}), "2024-03-05 07:08:09 +0000 UTC");
  EXPECT_LT(Time{}, (Time{0, 0}));
  EXPECT_LT((Time{5, 1}), (Time{5, 2}));
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(OsFileSystem, PathsBelowRootNamedAsOnTheHost) {
  testing::TempRoot root;
  root.Write("/etc/a.conf", "A", 1700000000, 123456789);
  root.Write("/etc/.hidden.conf", "H");
  root.Write("/etc/b.txt", "B");
  auto fs = NewOsFileSystem(root.path() + "/");

  EXPECT_EQ(*fs->ReadFile("/etc/a.conf"), "A");
  auto missing = fs->ReadFile("/etc/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /etc/none: no such file or directory");
  auto info = fs->Stat("/etc/a.conf");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mtime, (Time{1700000000, 123456789}));
  EXPECT_FALSE(info->is_dir);
  EXPECT_TRUE(fs->Stat("/etc")->is_dir);
  EXPECT_EQ(*fs->ReadDir("/etc"), (std::vector<std::string>{".hidden.conf", "a.conf", "b.txt"}));
  EXPECT_EQ(*fs->Glob("/etc/*.conf"),
            (std::vector<std::string>{"/etc/.hidden.conf", "/etc/a.conf"}));
  EXPECT_EQ(*fs->Glob("/e*/a.conf"), (std::vector<std::string>{"/etc/a.conf"}));
  // A fixed last element under a pattern: one entry per directory that holds it.
  root.Write("/users/bob/httpd.conf", "");
  root.Write("/users/amy/httpd.conf", "");
  root.Write("/users/carl/other.conf", "");
  root.Write("/users/file", "");
  EXPECT_EQ(*fs->Glob("/users/*/httpd.conf"),
            (std::vector<std::string>{"/users/amy/httpd.conf", "/users/bob/httpd.conf"}));
  EXPECT_TRUE(fs->Glob("/users/*/none.conf")->empty());
  EXPECT_FALSE(fs->Glob("/users/[/httpd.conf").has_value());
  EXPECT_FALSE(fs->Glob("/etc/[").has_value());
}

// Panel files and certificates sit where hosting users can put other things: only regular files
// are read, and never blocking (a FIFO) or without end (a device).
TEST(OsFileSystem, ReadsOnlyRegularFiles) {
  testing::TempRoot root;
  root.Write("/etc/real.conf", "REAL");
  root.MkDir("/etc/dir");
  ASSERT_EQ(::symlink(root.Real("/etc/real.conf").c_str(), root.Real("/etc/link.conf").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", root.Real("/etc/null.conf").c_str()), 0);
  ASSERT_EQ(::mkfifo(root.Real("/etc/fifo.conf").c_str(), 0600), 0);
  auto fs = NewOsFileSystem(root.path());

  EXPECT_EQ(*fs->ReadFile("/etc/link.conf"), "REAL");  // links to regular files are followed
  for (const char* path : {"/etc/null.conf", "/etc/dir", "/etc/fifo.conf"}) {
    SCOPED_TRACE(path);
    auto read = std::async(std::launch::async, [&] { return fs->ReadFile(path); });
    if (read.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "the read blocked";
      // Lets a reader stuck on the FIFO see the end of it.
      ::close(::open(root.Real(path).c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto text = read.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), fmt::format("read {}: not a regular file", path));
  }
}

TEST(Writers, BufferedKeepsTheFirstFailure) {
  struct Failing : Writer {
    int calls = 0;
    std::string got;
    vigil::Status Write(std::string_view d) override {
      if (++calls > 1) return vigil::Fail("disk full");
      got.append(d);
      return {};
    }
  } sink;
  BufferedWriter w(sink, 4);
  EXPECT_TRUE(w.Write("ab"));
  EXPECT_TRUE(w.Write("cd"));
  EXPECT_EQ(sink.calls, 0);
  EXPECT_TRUE(w.Write("e"));  // hands "abcd" on
  EXPECT_EQ(sink.got, "abcd");
  EXPECT_FALSE(w.Flush());
  EXPECT_FALSE(w.Write("x"));
  EXPECT_EQ(SignalName(15), "terminated");
  EXPECT_EQ(SignalName(2), "interrupt");
  EXPECT_EQ(NewUuid().size(), 36u);
}

}  // namespace
}  // namespace sslcache::fsys
