#include "pkg/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace vigil::base {
namespace {

namespace fs = std::filesystem;

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vigil-mkdir-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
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
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0750u);
  EXPECT_EQ(Mode(dir_ + "/a/b/d"), 0755u);
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b/c"));
  // Elements are made as written: ".." steps out of one that is made first.
  ASSERT_TRUE(MkdirAll(dir_ + "/x/y/../z"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/x/y"));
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
    EXPECT_EQ(made.error().text(), "mkdir " + dir_ + "/file: not a directory");
  }
}

}  // namespace
}  // namespace vigil::base
