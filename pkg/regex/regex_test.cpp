#include "pkg/regex/regex.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/regex/prefilter.h"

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

// The prefilter may only rule an expression out for texts it cannot match: checked on a fixed
// table and on many random texts built from the expressions' own pieces.
TEST(PrefilterSet, NeverRulesOutAMatch) {
  const char* patterns[] = {
      "(?i)union\\s+select",
      "(?i)(?:select|insert|update)\\b.*from",
      "a+b+c",
      "foo|bar",
      "[\\n\\r]",
      "\\.\\./",
      "(?i)ſ",
      "(?i)k[0-9]",
      "^$",
      "(?i)<script[^>]*>",
      "x(?:ab|cd)*y",
      "(?i)(?:on(?:load|error))\\s*=",
  };
  PrefilterSet set;
  std::vector<RegexPtr> res;
  std::vector<int> ids;
  for (const char* p : patterns) {
    res.push_back(Regex::MustCompile(std::string("(?sm)") + p));
    ids.push_back(set.Add(*res.back()));
  }
  EXPECT_EQ(set.Add(*res.front()), ids.front());
  EXPECT_EQ(ids[8], -1);  // "^$" needs no literal
  set.Build();
  std::vector<uint64_t> possible(set.Words());

  auto check = [&](const std::string& text) {
    const bool filtered = set.Scan(text, possible.data());
    for (size_t i = 0; i < res.size(); ++i) {
      if (ids[i] < 0 || !res[i]->Match(text)) continue;
      EXPECT_TRUE(PrefilterSet::Possible(possible.data(), ids[i]))
          << "pattern " << patterns[i] << " text " << text << " filtered " << filtered;
    }
  };
  for (const char* t : {"1 UNION  SELECT 2", "Select x FROM t", "aaabbbc", "BAR", "a\nb", "../x",
                        "S", "K9", "", "<SCRIPT src=x>", "xababcdy", "OnError = 1"}) {
    check(t);
  }
  // Random texts from the literals' letters and some others, mixed case.
  const std::string alphabet = "unioselctfrmabxyzkdwp .-/<>=\n\r0123456789UNIOSELCTFRMABKXYZ";
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const size_t len = rng() % 24;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    check(text);
  }

  // A text without the literals rules the expressions out; bytes above 0x7f rule nothing out.
  EXPECT_TRUE(set.Scan("hello world", possible.data()));
  EXPECT_FALSE(PrefilterSet::Possible(possible.data(), ids[0]));
  EXPECT_FALSE(PrefilterSet::Possible(possible.data(), ids[9]));
  EXPECT_FALSE(set.Scan("caf\xc3\xa9", possible.data()));
  for (int id : ids) {
    if (id >= 0) {
      EXPECT_TRUE(PrefilterSet::Possible(possible.data(), id));
    }
  }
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
