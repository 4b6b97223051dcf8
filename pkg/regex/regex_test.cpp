/*
 * Exercises compilation, matching, group extraction and caching of the regex wrapper through its
 * public calls. Most checks compare a result with a fixed expectation, while the last test uses an
 * expression without the literal check as the reference for one that has it. Subjects mix ASCII,
 * valid multi-byte characters and broken UTF-8, since a broken subject is matched on a sanitised
 * copy and its groups have to be mapped back. The cache is shared by the whole process, so tests
 * that compare object identity depend on the pattern and options forming the key.
 */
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
  // String literals are split after a hex escape because a following "c", "b" or "d" would be read
  // as another hex digit. The anchored rows count characters: one bad byte must satisfy exactly
  // one dot, so "^a.c$" matches and "^a..c$" does not.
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
    // Stops the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(re.has_value()) << re.error().text();
    EXPECT_EQ((*re)->Match(c.text), c.want);
  }
}

// "\C" is refused by the rewriting step; the look-behinds, the unclosed group and the reversed
// range reach RE2, which rejects them.
TEST(Regex, CompileErrors) {
  for (std::string_view p : {"a\\C", "(?<=a)b", "(?<!a)b", "a(", "[z-a]"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(Regex::Compile(p).has_value());
  }
  // An escaped backslash before C is a literal C.
  EXPECT_TRUE(Regex::Compile("a\\\\C").has_value());
  // Inside a class "(?<" is three ordinary characters, not the start of a named group.
  EXPECT_TRUE(Regex::Compile("[(?<]x").has_value());
}

// The sanitised copy holds three bytes for each bad one, so group 1 spans bytes 5 to 8 there; the
// offset table turns that into bytes 3 to 4 of the original.
TEST(Regex, SubmatchOffsetsMapBackToOriginalBytes) {
  auto re = Regex::MustCompile("b(.)(d)(x)?");
  std::vector<std::optional<std::string_view>> g;
  std::string text =
      "a\xff"
      "b\xfe"
      "de";
  ASSERT_TRUE(re->FindSubmatch(text, g));
  // Group 0 plus three groups; the unmatched optional one still takes a slot, as nullopt.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(*g[0],
            "b\xfe"
            "d");
  EXPECT_EQ(*g[1], "\xfe");
  EXPECT_EQ(*g[2], "d");
  EXPECT_FALSE(g[3].has_value());
  // The views point into the original text.
  EXPECT_EQ(g[1]->data(), text.data() + 3);

  // A limit of 1 leaves group 0 and group 1. The vector is reused on purpose: each call clears it
  // first.
  ASSERT_TRUE(re->FindSubmatch("xbcd", g, 1));
  EXPECT_EQ(g.size(), 2u);
  EXPECT_FALSE(re->FindSubmatch("nothing", g));
  EXPECT_TRUE(g.empty());
}

// The cache keeps only weak pointers, so the first result must stay alive for the second call to
// find it.
TEST(Regex, CompileIsDeduplicated) {
  auto a = Regex::MustCompile("dedup[0-9]+");
  auto b = Regex::MustCompile("dedup[0-9]+");
  auto c = Regex::MustCompile("dedup[0-9]+", {.latin1 = true});
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

TEST(Regex, CaseInsensitiveOption) {
  // "\x24" is a literal dollar sign, not an end anchor. Folding also applies to the class, so
  // "[A-Z]" accepts "x".
  auto folded = Regex::MustCompile("^\\x24Version[A-Z]", {.case_insensitive = true});
  auto exact = Regex::MustCompile("^\\x24Version[A-Z]");
  EXPECT_NE(folded.get(), exact.get());
  EXPECT_TRUE(folded->Match("$versionx"));
  EXPECT_TRUE(folded->Match("$VERSIONX"));
  EXPECT_FALSE(exact->Match("$versionx"));
  EXPECT_TRUE(exact->Match("$VersionX"));
}

// The literal check in front of the expression only ever answers "cannot match": every pattern
// and text judge as without it, in either case, with characters outside ASCII on either side.
TEST(Regex, LiteralCheckNeverRulesOutAMatch) {
  // Includes characters that fold to ASCII letters: U+017F to "s" and U+212A to "k". With folding,
  // "\x{17F}x" matches the plain text "sx", so the check must not demand the non-ASCII form.
  const std::string_view patterns[] = {"^header_name_920450_",
                                       "paramcounter_.*",
                                       "MULTIPART_HEADERS_CONTENT_TYPES_*",
                                       "\\x22?\\x24Version",
                                       "(?:abc|de)f",
                                       "k",
                                       "s",
                                       "\xc3\xa9t\xc3\xa9",
                                       "\\x{17F}x",
                                       "a.b",
                                       "^$",
                                       "(?i)CaF\xc3\xa9",
                                       "(?i)\\x{212A}ill",
                                       "\xc5\xbf"
                                       "elect",
                                       "[\\x{17F}]ystem"};
  // At 314 bytes this exceeds the 256-byte limit of the literal check, which then lets the
  // expression run. The array below holds a view of it, so it must outlive the loops.
  const std::string long_text = std::string(300, 'z') + "paramcounter_1";
  const std::string_view texts[] = {"header_name_920450_host",
                                    "HEADER_NAME_920450_X",
                                    "x-header_name_920450_",
                                    "paramcounter_a",
                                    "PARAMCOUNTER_",
                                    "multipart_headers_content_types",
                                    "\"$version",
                                    "$VERSION",
                                    "abcf",
                                    "DEF",
                                    "\xe2\x84\xaa",
                                    "K",
                                    "\xc5\xbfx",
                                    "sx",
                                    "Sx",
                                    "\xc3\xa9t\xc3\xa9",
                                    "\xc3\x89T\xc3\x89",
                                    "a\xff"
                                    "b",
                                    "aXb",
                                    "",
                                    "caf\xc3\xa9",
                                    "CAF\xc3\x89",
                                    long_text,
                                    "\xff\xfe",
                                    "KILL",
                                    "select",
                                    "System"};
  for (std::string_view p : patterns) {
    for (bool folded : {false, true}) {
      auto plain = Regex::MustCompile(p, {.case_insensitive = folded});
      auto checked = Regex::MustCompile(p, {.case_insensitive = folded, .check_literals = true});
      // Distinct objects show that the option is part of the cache key; a shared one would be
      // compared with itself.
      EXPECT_NE(plain.get(), checked.get());
      for (std::string_view t : texts) {
        EXPECT_EQ(checked->Match(t), plain->Match(t)) << p << " / " << t << " / " << folded;
      }
    }
  }
}

}  // namespace
}  // namespace vigil::regex
