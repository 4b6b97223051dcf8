/*
 * Pins the exact output of the text helpers, mostly through tables of input and expected text,
 * with the error messages compared in full. The cases concentrate on boundaries: invalid UTF-8,
 * integer limits, zero values and units that must or must not appear. Each test calls the helpers
 * directly, with no fixture or shared state.
 */
#include "pkg/base/text.h"

#include <gtest/gtest.h>

namespace vigil::base {
namespace {

using namespace std::chrono_literals;

// Every input goes through both quoting functions. The expected texts differ only where a
// printable non-ASCII rune is kept by one and escaped by the other.
TEST(GoQuote, Table) {
  struct Case {
    // Views rather than C strings let a row hold a NUL byte, provided it gives the length
    // explicitly.
    std::string_view in, want, want_ascii;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"h\xC3\xA9", "\"h\xC3\xA9\"", R"("h\u00e9")"},
      {"\xff", R"("\xff")", R"("\xff")"},
      {"\xE2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},  // truncated sequence: byte by byte
      {"\xC2\xA0", R"("\u00a0")", R"("\u00a0")"},      // no-break space is not printable
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\U0001f600")"},
      {"\xEF\xBF\xBE", R"("\ufffe")", R"("\ufffe")"},  // non-character
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GoQuote(c.in), c.want);
    EXPECT_EQ(GoQuoteASCII(c.in), c.want_ascii);
  }
}

// Covers each unit choice, the dropped trailing zeros, the zero minutes and seconds kept after a
// larger unit, and hours that run past 24 without becoming days.
TEST(Duration, FormatTable) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},         {1100ns, "1.1\xC2\xB5s"},
      {400ms, "400ms"}, {1500us, "1.5ms"},    {1600ms, "1.6s"},
      {15s, "15s"},     {90500ms, "1m30.5s"}, {3min, "3m0s"},
      {1h, "1h0m0s"},   {-2s, "-2s"},         {26h + 3s, "26h0m3s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Duration, ParseTable) {
  struct Case {
    std::string_view in;
    std::chrono::nanoseconds want;
    // An empty err marks a row that must parse. Otherwise want is ignored and the error text must
    // match.
    std::string_view err;
  };
  const Case cases[] = {
      {"1m", 1min, ""},
      {"1m30s", 90s, ""},
      {"1.5h", 90min, ""},
      {"300ms", 300ms, ""},
      {"2us", 2us, ""},
      {"2\xC2\xB5s", 2us, ""},
      {"-1s", -1s, ""},
      {"0", 0s, ""},
      {".5s", 500ms, ""},
      {"90", 0s, R"(time: missing unit in duration "90")"},
      {"", 0s, R"(time: invalid duration "")"},
      {"1x", 0s, R"(time: unknown unit "x" in duration "1x")"},
      {"s", 0s, R"(time: invalid duration "s")"},
      {"9999999999999999999h", 0s, R"(time: invalid duration "9999999999999999999h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    if (c.err.empty()) {
      // ASSERT stops the test before a failed result is dereferenced on the next line.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(Numbers, ParseIntTable) {
  EXPECT_EQ(ParseInt("+12").value(), 12);
  // The magnitude, 2^63, is valid only with the minus sign; the same digits without it must fail
  // as out of range.
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt("0x1f", 0).value(), 31);
  // The leading zero selects octal only because base 0 is passed. In the default base 10 this text
  // would be ten.
  EXPECT_EQ(ParseInt("010", 0).value(), 8);
  EXPECT_EQ(ParseInt("12a").error().text(), R"(strconv.ParseInt: parsing "12a": invalid syntax)");
  EXPECT_EQ(ParseInt("9223372036854775808").error().text(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(ParseInt("128", 10, 8).error().text(),
            R"(strconv.ParseInt: parsing "128": value out of range)");
  EXPECT_EQ(ParseUint("-1").error().text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
}

TEST(Text, TrimSpaceAndList) {
  EXPECT_EQ(TrimSpace(" \t a b \xE3\x80\x80\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "x");
  // The stray byte at the end decodes to U+FFFD and must not be trimmed as white space.
  EXPECT_EQ(TrimSpace("x\xff"), "x\xff");
  EXPECT_EQ(GoList({"a", "b"}), "[a b]");
  EXPECT_EQ(GoList({}), "[]");
  using V = std::vector<std::string_view>;
  // The literal is split before the b because a hex escape takes every hex digit that follows, so
  // \x80b would be read as one escape.
  EXPECT_EQ(Fields("  192.0.2.1 \t a.test\xE3\x80\x80"
                   "b \xff "),
            (V{"192.0.2.1", "a.test", "b", "\xff"}));
  EXPECT_EQ(Fields(" \n "), V{});
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(ToLower("WWW.Example.COM"), "www.example.com");
  EXPECT_EQ(ToLower("\xC3\x84RGER.DE"), "\xC3\xA4rger.de");
  // An invalid byte becomes U+FFFD once the text holds non-ASCII bytes.
  EXPECT_EQ(ToLower(std::string("A\xff") + "B\xC3\x84"),
            std::string("a\xEF\xBF\xBD") + "b\xC3\xA4");
  // Even without a valid non-ASCII rune, one invalid byte is enough to leave the ASCII path.
  EXPECT_EQ(ToLower("A\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ToUpper(std::string("\xC3\xA4") + "b"), std::string("\xC3\x84") + "B");
  EXPECT_TRUE(IsLower("abc.de"));
  EXPECT_FALSE(IsLower("aBc"));
}

}  // namespace
}  // namespace vigil::base
