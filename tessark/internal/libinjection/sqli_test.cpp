#include "tessark/internal/libinjection/sqli.h"

#include <gtest/gtest.h>

#include <string>

namespace tessark::libinjection {
namespace {

using namespace std::string_literals;

// Decisions and fingerprints, each case naming the context or rule that decides it.
TEST(DetectSQLi, Decisions) {
  struct Case {
    std::string in;
    bool want;
    std::string fingerprint;
  };
  const Case cases[] = {
      {"1 or 1=1", true, "1&1"},  // folded: more than three tokens read
      {"1 and 1", false, ""},     // three tokens, nothing folded
      {"1--", true, "1c"},        // number then comment at the very start
      {" 1--", false, ""},        // the same one byte later is not reported
      {"1 union", false, ""},     // bare UNION after a number
      {"1 union--", true, "1Uc"},
      {"x' or 1=1#", true, "s&1c"},       // needs the quoted MySQL pass
      {"admin'--", true, "sc"},           // quoted ANSI pass
      {"/*/*/", true, "X"},               // nested comment opener
      {"/*! select */", true, "X"},       // MySQL conditional comment
      {"1' or 1.e(1)--", true, "s&(1)"},  // exponent without digits is skipped
      {"' OR (8459 LIKE (SELECT 8459)) * 4906 -- ", true, "s&(1o"},  // LIKE after an operand
      {"' OR NOT _utf8mb4''#", true, "s&sc"},                        // charset introducer keyword
      {"select*from users", false, ""},                              // fingerprint not listed
      {"1 INTO OUTFILE 'x'", true, "1ks"},
      {"\" or \"\"=\"", true, "s&sos"},  // double-quoted context
      {"hello world", false, ""},
      {"O'Reilly", false, ""},
      {"", false, ""},
      {"1\0 or 1=1"s, true, "1&1"},  // NUL is white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string fp = "stale";
    EXPECT_EQ(DetectSQLi(c.in, &fp), c.want);
    EXPECT_EQ(fp, c.fingerprint);
    EXPECT_EQ(DetectSQLi(c.in), c.want);
  }
}

// Token values are cut to 31 bytes and long words are never looked up as keywords.
TEST(SqlParser, LongValuesAreCut) {
  const std::string word(40, 'a');
  const std::string input = word + " union";
  SqlParser p(input, QuoteContext::kNone, CommentMode::kAnsi);
  SqlToken t;
  ASSERT_TRUE(p.NextToken(&t));
  EXPECT_EQ(t.type, 'n');
  EXPECT_EQ(t.len, kMaxTokenValue);
  EXPECT_EQ(t.value(), word.substr(0, kMaxTokenValue));
  ASSERT_TRUE(p.NextToken(&t));
  EXPECT_EQ(t.type, 'U');
  EXPECT_FALSE(p.NextToken(&t));
  EXPECT_EQ(p.stat_tokens(), 2);
}

TEST(SqlParser, Keywords) {
  EXPECT_EQ(LookupKeyword("select"), 'E');
  EXPECT_EQ(LookupKeyword("Union All"), 'U');
  EXPECT_EQ(LookupKeyword("_utf8mb4"), 't');
  EXPECT_EQ(LookupKeyword("_usc2"), '\0');
  EXPECT_EQ(LookupKeyword(""), '\0');
  EXPECT_TRUE(IsListedFingerprint("s&1c"));
  EXPECT_TRUE(IsListedFingerprint("S&1C"));
  EXPECT_FALSE(IsListedFingerprint("Eokn"));
  EXPECT_FALSE(IsListedFingerprint("s&1c11"));
}

// Every byte value at every position of a short input must be handled without reading past it.
TEST(DetectSQLi, AllBytesAtTheEdges) {
  for (int c = 0; c < 256; ++c) {
    for (const std::string& prefix : {""s, "1"s, "'"s, "0x"s, "$a"s, "@"s, "q'"s, "N"s, "/*"s}) {
      const std::string in = prefix + static_cast<char>(c);
      std::string fp;
      DetectSQLi(in, &fp);
      EXPECT_LE(fp.size(), 5u);
    }
  }
}

}  // namespace
}  // namespace tessark::libinjection
