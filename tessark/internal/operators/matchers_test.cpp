/*
 * Checks the phrase automaton and the pure matching functions, mostly with tables of inputs and
 * expected results. The automaton is tested twice over: against hand-written cases, and against a
 * slow search written here that serves as its reference on random input. Both tests build it in
 * its dense and its other form and expect the same matches. The remaining tests call one function
 * or class each and concentrate on boundaries, such as the largest number, the longest line and
 * the shortest identifier.
 */
#include "tessark/internal/operators/matchers.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tessark/internal/operators/aho_corasick.h"

namespace tessark::operators {
namespace {

// The positions are applied to the original text, so the results keep its upper and lower case:
// "foo" finds "FOO".
std::vector<std::string> Matches(const AhoCorasick& ac, std::string_view text) {
  std::vector<std::string> out;
  ac.ForEachMatch(text, [&](size_t s, size_t n) {
    out.emplace_back(text.substr(s, n));
    return true;
  });
  return out;
}

// Leftmost-longest, non-overlapping, ASCII case-insensitive: the reference the automaton must
// agree with.
std::vector<std::string> NaiveMatches(const std::vector<std::string>& phrases,
                                      std::string_view text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string t = lower(std::string(text));
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < t.size()) {
    bool found = false;
    // Tries each start from the left and stops at the first where some phrase fits, so an earlier
    // start beats a longer phrase further on. Only among phrases at the same start does the
    // longest win.
    for (size_t s = pos; s < t.size() && !found; ++s) {
      size_t best = 0;
      for (const auto& p : phrases) {
        if (!p.empty() && t.compare(s, p.size(), lower(p)) == 0) best = std::max(best, p.size());
      }
      if (best > 0) {
        out.emplace_back(text.substr(s, best));
        // Resumes after the match, which rules out overlaps: "aa" in "aaaaa" is found at 0 and 2,
        // and the last "a" is left over.
        pos = s + best;
        found = true;
      }
    }
    if (!found) break;
  }
  return out;
}

TEST(AhoCorasick, LeftmostLongestNonOverlapping) {
  struct Case {
    std::vector<std::string> phrases;
    std::string text;
    std::vector<std::string> want;
  };
  // In "ushers" the phrase "she" starts one character before "he" and "hers", so it wins although
  // "hers" is longer. In "abx" the longer "abc" breaks off at the "x", and the "b" inside the
  // failed attempt must still be found.
  const Case cases[] = {
      {{"foo", "bar"}, "xFOOx BAR", {"FOO", "BAR"}},
      {{"foo", "bar"}, "fo o", {}},
      {{"ab", "abcd", "bc"}, "abcd", {"abcd"}},
      {{"bc", "abcd"}, "abcd", {"abcd"}},
      {{"b", "abc"}, "abx", {"b"}},
      {{"aa"}, "aaaaa", {"aa", "aa"}},
      {{"he", "she", "hers"}, "ushers", {"she"}},
      {{"", "x"}, "abc", {}},  // an empty phrase never matches
      {{""}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool dense : {true, false}) {
      // A limit of SIZE_MAX yields the dense form and 0 the other. The check of Dense() makes sure
      // that both were really exercised.
      AhoCorasick ac(c.phrases, dense ? SIZE_MAX : 0);
      EXPECT_EQ(ac.Dense(), dense);
      EXPECT_EQ(Matches(ac, c.text), c.want);
      EXPECT_EQ(ac.Contains(c.text), !c.want.empty());
    }
  }
}

TEST(AhoCorasick, AgreesWithNaiveSearchOnRandomInput) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(7);
  auto word = [&](size_t max) {
    std::string s(1 + rng() % max, 'a');
    // So few letters, in both cases, make overlaps, shared prefixes and matches of mixed case
    // frequent even in short texts.
    for (char& c : s) c = "abcAB"[rng() % 5];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> phrases;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) phrases.push_back(word(4));
    std::string text = word(30);
    auto want = NaiveMatches(phrases, text);
    for (bool dense : {true, false}) {
      AhoCorasick ac(phrases, dense ? SIZE_MAX : 0);
      ASSERT_EQ(Matches(ac, text), want) << text;
    }
  }
}

TEST(Matchers, ParseNumber) {
  // The whole string must be a number: "5.5" and " 5" give 0, not 5. The two twenty-digit values
  // saturate, while the last two are the exact bounds and must pass unchanged.
  const std::pair<std::string_view, int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"abc", 0},
      {"", 0},
      {"5.5", 0},
      {" 5", 0},
      {"-", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ParseNumber(in), want) << in;
}

TEST(Matchers, IpList) {
  IpList l = IpList::Parse("10.0.0.0/8, 192.168.1.5, ::1, bogus,,2001:db8::/32");
  // Six entries went in; "bogus" and the empty one between the commas are dropped.
  EXPECT_EQ(l.Size(), 4u);
  // Tested values are read more strictly than list entries: neither a prefix length nor a leading
  // zero is accepted.
  const std::pair<std::string_view, bool> cases[] = {
      {"10.1.2.3", true},     {"192.168.1.5", true},
      {"::1", true},          {"192.168.1.6", false},
      {"11.0.0.1", false},    {"2001:db8:1::5", true},
      {"2001:db9::1", false}, {"::ffff:10.9.9.9", true},  // mapped value counts as IPv4
      {"not an ip", false},   {"", false},
      {"10.1.2.3/8", false},  {"010.1.2.3", false},
  };
  for (auto [v, want] : cases) EXPECT_EQ(l.Contains(v), want) << v;
  // Whatever follows an address makes the value no address, a NUL byte too.
  EXPECT_FALSE(l.Contains(std::string_view("10.1.2.3\0x", 10)));
  // The explicit length keeps the NUL in the view. Without it the view would end there and be
  // "::1", which is in the list.
  EXPECT_FALSE(l.Contains(std::string_view("::1\0", 4)));

  EXPECT_FALSE(
      IpList::Parse("bogus, 1.2.3.4/33, ::1/129, 1.2.3.4/+8, 1.2.3.4/").Contains("1.2.3.4"));
  EXPECT_TRUE(IpList::Parse("1.2.0.0/0016").Contains("1.2.3.4"));
  // A mapped network is IPv4; an IPv4 value never matches a plain IPv6 network.
  EXPECT_TRUE(IpList::Parse("::ffff:10.0.0.0/104").Contains("10.200.0.1"));
  // Even the widest IPv6 network holds no IPv4 value, because families are compared before bits.
  EXPECT_FALSE(IpList::Parse("::/0").Contains("10.0.0.1"));
  EXPECT_TRUE(IpList::Parse("::/0").Contains("2001:db8::1"));
  EXPECT_FALSE(IpList::Parse("0.0.0.0/0").Contains("2001:db8::1"));
}

TEST(Matchers, ListLines) {
  std::vector<size_t> warned;
  // Trimming takes the carriage return along with the spaces, while the tab inside "foo\tbar"
  // stays.
  auto lines = ListLines("# comment\n\n  10.0.0.1  \r\nfoo\tbar\n#x\nlast",
                         [&](size_t n) { warned.push_back(n); });
  EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.1", "foo\tbar", "last"}));
  EXPECT_TRUE(warned.empty());

  // The third line is exactly at the limit of 65536 bytes. Reading ends there, so "c" is missing
  // from the result although it is a good line.
  std::string data = "a\nb\n" + std::string(65536, 'x') + "\nc\n";
  lines = ListLines(data, [&](size_t n) { warned.push_back(n); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(warned, std::vector<size_t>{3});
  warned.clear();
  // One byte below the limit the line is kept, even without a newline at its end.
  lines = ListLines("a\n" + std::string(65535, 'y'), [&](size_t n) { warned.push_back(n); });
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(warned.empty());
}

TEST(Matchers, ByteRanges) {
  auto r = ParseByteRanges("32-126");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)[32] && (*r)[126] && (*r)['a']);
  EXPECT_FALSE((*r)['\t'] || (*r)[127]);
  r = ParseByteRanges("10, 13, 32-126");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)[10] && (*r)[13] && !(*r)[9]);
  r = ParseByteRanges("9-5");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)[7]);

  // With both bounds bad, as in "a-b", the lower one is reported, because it is read first.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"0-256", "invalid byte 256"},
      {"300", "invalid byte 300"},
      {"-1", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"a-b", "strconv.ParseInt: parsing \"a\": invalid syntax"},
      {"1- 2", "strconv.ParseInt: parsing \" 2\": invalid syntax"},
  };
  for (auto [arg, err] : errors) {
    auto bad = ParseByteRanges(arg);
    ASSERT_FALSE(bad.has_value()) << arg;
    EXPECT_EQ(bad.error().text(), err);
  }
}

TEST(Matchers, UrlEncoding) {
  // In "%41%" the first escape is complete, so the search has to go on to find the bare "%" at the
  // end.
  for (std::string_view bad : {"50%", "%zz", "%4", "a%4g", "%41%"}) {
    EXPECT_TRUE(InvalidUrlEncoding(bad)) << bad;
  }
  for (std::string_view good : {"%41", "plain", "", "%4a%4F"}) {
    EXPECT_FALSE(InvalidUrlEncoding(good)) << good;
  }
}

TEST(Matchers, NationalIds) {
  // The rejected rows cover the rules one by one: ascending digits, area 666, area 0, a repeated
  // digit, area 740, group 0, serial 0, and eight digits instead of nine.
  const std::pair<std::string_view, bool> us[] = {
      {"078-05-1120", true},  {"123456789", false},   {"666-12-3456", false},
      {"000-12-3456", false}, {"111111111", false},   {"740-12-3456", false},
      {"123-00-4567", false}, {"123-45-0000", false}, {"12345678", false},
  };
  for (auto [v, want] : us) EXPECT_EQ(CheckUsSsn(v), want) << v;
  // 12.345.678-5: S = 8*2+7*3+6*4+5*5+4*6+3*7+2*2+1*3 = 138, 138 mod 11 = 6, 11-6 = 5.
  // 10.000.013: S = 3*2+1*3+1*3 = 12, S mod 11 = 1 gives the verifier k.
  const std::pair<std::string_view, bool> cl[] = {
      {"12.345.678-5", true},  {"12.345.678-4", false}, {"1234567", false},  {"10.000.013-K", true},
      {"10.000.013-0", false}, {"10.000.004-0", true},  {"........", false},
  };
  // "10.000.004-0" covers remainder 0: S = 4*2+1*3 = 11. The row of dots is long enough to pass
  // the length check but has nothing left once filtered.
  for (auto [v, want] : cl) EXPECT_EQ(CheckChileanRut(v), want) << v;
}

TEST(Matchers, ByteEngineDecision) {
  EXPECT_FALSE(NeedsByteEngine("(?sm)^b"));
  // The byte 0xff occurs nowhere in valid UTF-8, so this escape alone settles the matter. Escapes
  // up to \x7f are plain ASCII and change nothing.
  EXPECT_TRUE(NeedsByteEngine("^b|\\xff"));
  EXPECT_FALSE(NeedsByteEngine("\\x41\\x7f"));
  EXPECT_FALSE(NeedsByteEngine("\\xc3\\xa9"));  // a valid UTF-8 sequence
  EXPECT_TRUE(NeedsByteEngine("a\\xff"));
  EXPECT_FALSE(NeedsByteEngine("a\\xf"));   // fewer than four characters at the backslash
  EXPECT_TRUE(NeedsByteEngine("\\\\xff"));  // the escaped backslash is not skipped
}

TEST(Matchers, RestPathAndGroups) {
  RestPath rp = RestPathPattern("/api/{id}/x/{name}");
  EXPECT_EQ(rp.pattern, "\\/api\\/(?P<id>[^?/]+)\\/x\\/(?P<name>[^?/]+)");
  EXPECT_EQ(rp.names, (std::vector<std::string>{"id", "name"}));
  // "(a)" is group 1, "(?:b)" takes no number, and the parentheses in "[(]" and "\\(" are literal.
  // That makes "id" 2 and "n" 3; the lookbehind at the end begins like a named group but is none.
  auto groups = NamedGroupIndexes("(a)(?:b)[(](?P<id>x)\\((?<n>y)(?<=z)");
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, int>>{{"id", 2}, {"n", 3}}));
}

}  // namespace
}  // namespace tessark::operators
