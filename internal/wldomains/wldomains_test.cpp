/*
 * Checks the whitelist through real files in a temporary directory: which hosts each pattern form
 * admits, what a failed load leaves behind, and that a change on disk arrives through the watcher.
 * The lists are process-wide and outlive a test, so the fixture's tests load their own file before
 * asking In. A last test compares ParseLine with a regular expression on random lines.
 */
#include "internal/wldomains/wldomains.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/regex/regex.h"

namespace vigil::wldomains {
namespace {

class WlDomains : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/vigil-wld-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/whitelisted_domains.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Load(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // UpdateList opens the file.
    std::ofstream(path_) << text;
    ASSERT_TRUE(UpdateList(path_));
  }
  std::string dir_, path_;
};

TEST_F(WlDomains, Patterns) {
  Load(
      "example.com 1\n"
      "CAPS.example.org 1; \n"
      "*.sub.test 1 # every subdomain\n"
      ".dot.test 1;\n"
      "off.test 0\n"
      "on.test 00\n"
      "*. 1\n"
      ". 1\n"
      "a*b.test 1\n"
      "trail* 1\n"
      "nonumber.test\n"
      "junk.test 1 junk\n"
      "# comment.test 1\n");
  struct Case {
    const char* url;
    bool want;
  };
  // "*.sub.test" leaves out sub.test, while ".dot.test" takes in dot.test. on.test passes because
  // its number is "00", not "0".
  const Case cases[] = {
      {"http://example.com/x", true},      {"https://EXAMPLE.COM/", true},
      {"http://example.com:8080/x", true}, {"http://www.example.com/", false},
      {"http://caps.example.org/", true},  {"http://a.sub.test/", true},
      {"http://a.b.c.sub.test/", true},    {"http://sub.test/", false},
      {"http://dot.test/", true},          {"http://x.y.dot.test/", true},
      {"http://off.test/", false},         {"http://on.test/", true},
      {"http://a*b.test/", false},         {"http://nonumber.test/", false},
      {"http://junk.test/", false},        {"http://comment.test/", false},
      {"http://[2001:db8::1]/", false},    {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(In(c.url), c.want);
  }
}

TEST_F(WlDomains, StarAllowsAllAndDiscardsTheRest) {
  Load("before.test 1\n* 1\nafter.test 1\n");
  EXPECT_TRUE(In("http://anything.example/"));
  // The second load has no star, so it must also switch allow-all off again.
  Load("only.test 1\n");
  EXPECT_FALSE(In("http://anything.example/"));
  EXPECT_TRUE(In("http://only.test/"));
}

TEST_F(WlDomains, FailedOrMissingLoadKeepsLists) {
  Load("kept.test 1\n");
  std::filesystem::remove(path_);
  EXPECT_TRUE(UpdateList(path_));
  EXPECT_TRUE(In("http://kept.test/"));
  // new.test is a valid entry, but the 70000-byte line after it passes the 64 KiB limit. The scan
  // fails, and the entry must not reach the shared lists.
  std::ofstream(path_) << "new.test 1\n" << std::string(70000, 'x') << " 1\n";
  auto st = UpdateList(path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bufio.Scanner: token too long");
  EXPECT_TRUE(In("http://kept.test/"));
  EXPECT_FALSE(In("http://new.test/"));
  // A directory can be opened for reading but not read, so this exercises a failure after open.
  std::filesystem::create_directory(path_ + ".d");
  EXPECT_FALSE(UpdateList(path_ + ".d"));
}

TEST_F(WlDomains, ReloadsThroughTheFileWatcher) {
  Load("first.test 1\n");
  auto watcher = file_watch::NewFileWatcher();
  ASSERT_TRUE(InitWhitelistedDomains(path_, watcher));
  EXPECT_TRUE(In("http://first.test/"));
  std::ofstream(path_) << "second.test 1\n";
  bool seen = false;
  // Polls for up to about 5 seconds (500 times 10 ms), since the reload happens at some later
  // moment.
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = In("http://second.test/");
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(In("http://first.test/"));
  watcher->Stop();
}

// The byte parser accepts exactly the lines that the documented expression accepts.
TEST(ParseLine, AgreesWithExpression) {
  auto re = regex::Regex::Compile(R"(^(\s*)(\S+)\s+([\d]+);?([\t ]*)(#.*)?$)");
  ASSERT_TRUE(re);
  // Mixes the characters the grammar treats specially with a control byte and a non-ASCII byte, so
  // that random lines often come close to being entries.
  const std::string alphabet = "ab.*0 1\t;#9\x01\xff";
  // The fixed seed gives the same lines on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int len = static_cast<int>(rng() % 14);
    for (int j = 0; j < len; ++j) line.push_back(alphabet[rng() % alphabet.size()]);
    // ParseLine expects trimmed input, as UpdateList gives it.
    const std::string trimmed(base::TrimSpace(line));
    std::string_view pattern;
    bool on = false;
    const bool got = ParseLine(trimmed, pattern, on);
    std::vector<std::optional<std::string_view>> groups;
    const bool want = (*re)->FindSubmatch(trimmed, groups);
    ASSERT_EQ(got, want) << base::GoQuote(trimmed);
    if (got) {
      ASSERT_EQ(pattern, *groups[2]) << base::GoQuote(trimmed);
      ASSERT_EQ(on, *groups[3] != "0") << base::GoQuote(trimmed);
    }
  }
}

}  // namespace
}  // namespace vigil::wldomains
