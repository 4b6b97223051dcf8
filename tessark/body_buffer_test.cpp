#include "tessark/body_buffer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tessark {
namespace {

class BodyBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bodybufXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { rmdir(dir_.c_str()); }
  int Files() {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  std::string dir_;
};

std::string ReadAllOf(BodyReader& r) { return *ReadAll(r); }

TEST_F(BodyBufferTest, SpillsWholeBodyAndEarlyReaderSeesAll) {
  BodyBuffer b({dir_, 4, 10});
  ASSERT_EQ(*b.Write("abc"), 3u);
  auto early = b.Reader();
  EXPECT_FALSE(b.InFile());
  ASSERT_EQ(*b.Write("def"), 3u);
  EXPECT_TRUE(b.InFile());
  EXPECT_EQ(Files(), 1);
  EXPECT_EQ(ReadAllOf(*early), "abcdef");
  auto late = b.Reader();
  EXPECT_EQ(ReadAllOf(*late), "abcdef");
  ASSERT_TRUE(b.Reset());
  EXPECT_EQ(Files(), 0);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(ReadAllOf(*late), "");
}

TEST_F(BodyBufferTest, Limits) {
  BodyBuffer b({dir_, 100, 10});
  ASSERT_EQ(*b.Write("0123456789"), 10u);
  auto over = b.Write("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "limit reached while writing");
  EXPECT_EQ(b.Size(), 10);
  BodyBuffer empty({dir_, 4, 10});
  EXPECT_EQ(ReadAllOf(*empty.Reader()), "");
}

TEST_F(BodyBufferTest, UnwritableDirectoryKeepsBodyInMemory) {
  BodyBuffer b({dir_ + "/missing", 2, 10});
  ASSERT_EQ(*b.Write("ab"), 2u);
  EXPECT_FALSE(b.Write("cd").has_value());
  EXPECT_EQ(b.Size(), 2);
  EXPECT_EQ(ReadAllOf(*b.Reader()), "ab");
}

}  // namespace
}  // namespace tessark
