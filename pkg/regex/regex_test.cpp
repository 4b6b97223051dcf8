#include "pkg/regex/regex.h"

#include <gtest/gtest.h>

namespace vigil::regex {
namespace {

TEST(Regex, MatchTable) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool latin1;
    bool want;
  };
  const Case cases[] = {
      {"a.c", "abc", false, true},
      {"^a.c$",
       "a\xff"
       "c",
       false, true},  // invalid byte counts as one character
      {"^a[^x]c$",
       "a\xc3"
       "c",
       false, true},  // truncated sequence is one U+FFFD
      {"^a..c$",
       "a\xff"
       "c",
       false, false},
      {"^a.c$",
       "a\xc3\xa9"
       "c",
       false, true},  // valid two-byte rune is one character
      {"^a..c$",
       "a\xc3\xa9"
       "c",
       true, true},  // byte mode: two characters
      {"(?i)SELECT", "select", false, true},
      {"(?<word>b+)", "abbc", false, true},
      {"x", "abc", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::Compile(c.pattern, {.latin1 = c.latin1});
    ASSERT_TRUE(re.has_value()) << re.error().text();
    EXPECT_EQ((*re)->Match(c.text), c.want);
  }
}

TEST(Regex, CompileErrors) {
  for (std::string_view p : {"a\\C", "(?<=a)b", "(?<!a)b", "a(", "[z-a]"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(Regex::Compile(p).has_value());
  }
  // An escaped backslash before C is a literal C.
  EXPECT_TRUE(Regex::Compile("a\\\\C").has_value());
  EXPECT_TRUE(Regex::Compile("[(?<]x").has_value());
}

TEST(Regex, SubmatchOffsetsMapBackToOriginalBytes) {
  auto re = Regex::MustCompile("b(.)(d)(x)?");
  std::vector<std::optional<std::string_view>> g;
  std::string text =
      "a\xff"
      "b\xfe"
      "de";
  ASSERT_TRUE(re->FindSubmatch(text, g));
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(*g[0],
            "b\xfe"
            "d");
  EXPECT_EQ(*g[1], "\xfe");
  EXPECT_EQ(*g[2], "d");
  EXPECT_FALSE(g[3].has_value());
  // The views point into the original text.
  EXPECT_EQ(g[1]->data(), text.data() + 3);

  ASSERT_TRUE(re->FindSubmatch("xbcd", g, 1));
  EXPECT_EQ(g.size(), 2u);
  EXPECT_FALSE(re->FindSubmatch("nothing", g));
  EXPECT_TRUE(g.empty());
}

TEST(Regex, CompileIsDeduplicated) {
  auto a = Regex::MustCompile("dedup[0-9]+");
  auto b = Regex::MustCompile("dedup[0-9]+");
  auto c = Regex::MustCompile("dedup[0-9]+", {.latin1 = true});
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

TEST(Regex, CaseInsensitiveOption) {
  auto folded = Regex::MustCompile("^\\x24Version[A-Z]", {.case_insensitive = true});
  auto exact = Regex::MustCompile("^\\x24Version[A-Z]");
  EXPECT_NE(folded.get(), exact.get());
  EXPECT_TRUE(folded->Match("$versionx"));
  EXPECT_TRUE(folded->Match("$VERSIONX"));
  EXPECT_FALSE(exact->Match("$versionx"));
  EXPECT_TRUE(exact->Match("$VersionX"));
}

}  // namespace
}  // namespace vigil::regex
