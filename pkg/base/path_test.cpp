/*
 * Checks pattern matching and path cleaning with tables of inputs and expected results, then the
 * joining and splitting helpers one by one. Each table row is traced, so a failure shows its
 * input.
 */
#include "pkg/base/path.h"

#include <gtest/gtest.h>

namespace vigil::base {
namespace {

TEST(MatchPattern, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    // Looked at only when `error` is false.
    bool match;
    bool error;
  };
  // Backslashes are doubled for C++: "\\*x" is the pattern \*x, and "a\\" ends in a backslash with
  // nothing to escape.
  const Case cases[] = {
      {"*.conf", "rules.conf", true, false},
      {"*.conf", ".rules.conf.swp", false, false},
      {"*.conf", ".hidden.conf", true, false},  // "*" matches a leading dot
      {"*.yaml", "a.YAML", false, false},       // case-sensitive
      {"*.custom", "x.custom", true, false},
      {"a?c", "abc", true, false},
      {"a?c", "ac", false, false},
      {"[a-c]x", "bx", true, false},
      {"[^a-c]x", "bx", false, false},
      {"\\*x", "*x", true, false},
      {"*", "a/b", false, false},
      {"[", "a", false, true},
      {"*.conf[", "x.conf", false, true},
      {"a\\", "a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    auto m = MatchPattern(c.pattern, c.name);
    // has_value() is false exactly for a malformed pattern; a plain mismatch is a value of false.
    ASSERT_EQ(!m.has_value(), c.error);
    if (m) {
      EXPECT_EQ(*m, c.match);
    } else {
      EXPECT_EQ(m.error().text(), "syntax error in pattern");
    }
  }
}

TEST(Paths, CleanTable) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing to cancel, so it stays;
  // "/../a" loses its ".." at the root.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../c", "c"},
      {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a/./b"), "a/b");
  // The join is cleaned as a whole, so ".." in the name can climb out of the directory.
  EXPECT_EQ(JoinPath("/rules", "../x.conf"), "/x.conf");
}

TEST(Paths, CleanDirBase) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(DirOf("/x"), "/");
  EXPECT_EQ(DirOf("x"), ".");
  EXPECT_EQ(DirOf("/a/b/c"), "/a/b");
  EXPECT_EQ(BaseOf("/a/b/"), "b");
  EXPECT_EQ(BaseOf("/a/b//"), "b");
  EXPECT_EQ(BaseOf("b"), "b");
  EXPECT_EQ(BaseOf(""), ".");
  // Trailing slashes are stripped down to one character, which leaves "/" and not an empty name.
  EXPECT_EQ(BaseOf("//"), "/");
  EXPECT_EQ(BaseOf("///"), "/");
}

}  // namespace
}  // namespace vigil::base
