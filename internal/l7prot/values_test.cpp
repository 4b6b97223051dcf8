/*
 * Pins down the accepted forms, the range ends and the exact error texts of the value parsers, and
 * the matching rules of the two pattern matchers. Most tests walk a table of inputs and put the
 * current row into the failure trace. Where a table has an error column, an empty text marks a row
 * that must parse. The address tests also exercise ParseAddr and FormatAddr, on which the IP
 * patterns rest.
 */
#include "internal/l7prot/values.h"

#include <gtest/gtest.h>

namespace vigil::l7prot {
namespace {

using namespace std::chrono_literals;

TEST(ParseLimit, Table) {
  struct Case {
    std::string_view in;
    int64_t want;
    // Empty when parsing must succeed; otherwise the whole expected message, and `want` is not
    // looked at.
    std::string_view err;
  };
  // The large rows sit on both sides of the int64 limit. 9223372036854775k still fits,
  // 9223372036854776k fails in the multiplication check, and 9223372036854775808 already fails as
  // a plain number, hence the two different messages.
  const Case cases[] = {
      {" 10K ", 10000, ""},
      {"10k", 10000, ""},
      {"2m", 2000000, ""},
      {"2M", 2000000, ""},
      {"60", 60, ""},
      {"0", 0, ""},
      {"+5", 5, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775k", 9223372036854775000, ""},
      {"", 0, "empty limit value"},
      {" \t", 0, "empty limit value"},
      {"k", 0, R"(invalid limit value "": strconv.ParseInt: parsing "": invalid syntax)"},
      {"1.5k", 0, R"(invalid limit value "1.5": strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"-1", 0, "limit must be non-negative, got -1"},
      {"9223372036854776k", 0, R"(limit value "9223372036854776" overflows int64)"},
      {"9223372036854775808", 0,
       R"(invalid limit value "9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"10 k", 0, R"(invalid limit value "10 ": strconv.ParseInt: parsing "10 ": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseLimit(c.in);
    if (c.err.empty()) {
      // An ASSERT ends the whole test, so later rows do not run; it is needed here because the
      // next line reads the value.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(ParseWindows, Table) {
  struct Case {
    std::string_view in;
    bool flush;  // flush period instead of rate window
    std::chrono::nanoseconds want;
    std::string_view err;
  };
  // Each range is tried at both ends and just beyond them. Zero and negative spans get the general
  // "must be positive" text, since that check runs before the range check. Messages print the span
  // in normal form, so a bound of 12h reads 12h0m0s.
  const Case cases[] = {
      {"10s", false, 10s, ""},
      {" 12h ", false, 12h, ""},
      {"1m30s", false, 90s, ""},
      {"9s", false, 0s, "rate window must be at least 10s, got 9s"},
      {"12h0m1s", false, 0s, "rate window must be at most 12h0m0s, got 12h0m1s"},
      {"0s", false, 0s, "timeframe must be positive, got 0s"},
      {"-1m", false, 0s, "timeframe must be positive, got -1m0s"},
      {"", false, 0s, "empty timeframe value"},
      {"60", false, 0s, R"(invalid timeframe "60": time: missing unit in duration "60")"},
      {"1d", false, 0s, R"(invalid timeframe "1d": time: unknown unit "d" in duration "1d")"},
      {"1s", true, 1s, ""},
      {"10m", true, 10min, ""},
      {"500ms", true, 0s, "flush period must be at least 1s, got 500ms"},
      {"10m1s", true, 0s, "flush period must be at most 10m0s, got 10m1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = c.flush ? ParseFlushPeriod(c.in) : ParseRateWindow(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  // The plain parser has no upper bound and takes fractions: 1.5h is 90 minutes.
  EXPECT_EQ(ParseTimeframe("1.5h").value(), 90min);
}

TEST(ParseAction, NamesAndErrors) {
  EXPECT_EQ(ParseAction(" Splash ").value(), Action::kSplash);
  EXPECT_EQ(ParseAction("DENY").value(), Action::kDeny);
  EXPECT_EQ(ParseAction("allow").value(), Action::kAllow);
  EXPECT_EQ(ParseAction("continue").value(), Action::kContinue);
  // Empty input has no message of its own, unlike limits and timeframes; it counts as an unknown
  // name.
  EXPECT_EQ(ParseAction("").error().text(),
            R"(invalid action "": must be one of continue, allow, deny, splash)");
  // The message keeps the spaces and capitals of the input, although the comparison ignores them.
  EXPECT_EQ(ParseAction(" Block ").error().text(),
            R"(invalid action " Block ": must be one of continue, allow, deny, splash)");
  EXPECT_EQ(ActionName(Action::kSplash), "splash");
  // No case of the switch covers 7, so the fallback name is returned.
  EXPECT_EQ(ActionName(static_cast<Action>(7)), "unknown");
}

TEST(IpPatterns, IsIPOrCIDR) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  // A zone is accepted only on a single IPv6 address, and must not be empty. Leading zeros and a
  // plus sign are refused, in the address and in the prefix length alike. The row with a leading
  // space fails because trimming is left to IpMatcher::Add.
  const Case cases[] = {
      {"10.0.0.1", true},         {"10.0.0.0/8", true},   {"2001:db8::1", true},
      {"2001:db8::/32", true},    {"fe80::1%eth0", true}, {"::ffff:10.0.0.1", true},
      {"10.0.0.0/0", true},       {"::/0", true},         {"10.0.0.1/33", false},
      {"example.com", false},     {" 10.0.0.1", false},   {"", false},
      {"010.0.0.1", false},       {"10.0.0.1/08", false}, {"10.0.0.1/+8", false},
      {"fe80::1%eth0/64", false}, {"fe80::1%", false},    {"2001:db8::/129", false},
      {"1.2.3.4%x", false},       {"10.0.0", false},      {"10.0.0.256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsIPOrCIDR(c.in), c.ok);
  }
  // The slash alone picks the wording: without one the text is judged as an IP, with one as a
  // CIDR.
  EXPECT_EQ(ParseIPOrCIDR("x").error().text(),
            R"(invalid IP "x": ParseAddr("x"): unable to parse IP)");
  EXPECT_EQ(
      ParseIPOrCIDR("10.0.0.1/33").error().text(),
      R"(invalid CIDR "10.0.0.1/33": netip.ParsePrefix("10.0.0.1/33"): prefix length out of range)");
}

TEST(IpPatterns, Matching) {
  IpMatcher m;
  ASSERT_TRUE(m.Add("10.0.0.1/24").has_value());
  ASSERT_TRUE(m.Add(" 2001:db8::/32 ").has_value()) << "trimmed when compiled";
  ASSERT_TRUE(m.Add("   ").has_value()) << "blank skipped";
  ASSERT_TRUE(m.Add("fe80::1%eth0").has_value()) << "zone dropped";
  ASSERT_TRUE(m.Add("10.0.1.0/24").has_value());  // adjacent: merged with the first
  // Five patterns were added without error, but the blank one is not counted. Merging neighbours
  // does not lower the count.
  EXPECT_EQ(m.count(), 4);
  m.Seal();
  struct Case {
    std::string_view addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.77", true},      {"10.0.1.255", true},       {"10.0.2.0", false},
      {"9.255.255.255", false}, {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"fe80::1", true},        {"fe80::1%eth1", true},     {"::ffff:10.0.0.77", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ParseAddr(c.addr);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(m.Match(*a), c.want);
  }
  // A prefix length of zero takes in every IPv4 address but no IPv6 one.
  IpMatcher all;
  ASSERT_TRUE(all.Add("0.0.0.0/0").has_value());
  all.Seal();
  EXPECT_TRUE(all.Match(*ParseAddr("255.255.255.255")));
  EXPECT_FALSE(all.Match(*ParseAddr("::1"))) << "families stay apart";
}

TEST(IpPatterns, AddressText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The longest run of zero groups becomes "::", the first one if two are equally long, and a lone
  // zero group stays. Hex digits turn lower-case while the zone keeps its case. Mapped addresses
  // end in dotted form: a00:1 is the bytes 10, 0, 0, 1.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"FE80::1%Eth0", "fe80::1%Eth0"},
      {"::", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(FormatAddr(*a), c.want);
  }
}

TEST(DomainPatterns, Matching) {
  struct Case {
    std::string_view pattern;
    std::string_view host;
    bool want;
  };
  // "*.d" leaves out d itself, ".d" includes it, and a plain name matches nothing below it. A
  // trailing dot on the host is not removed, so it prevents a match. "*" matches even an empty
  // host, because its flag is tested first.
  const Case cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", false},
      {"example.com", "example.com.", false},
      {"EXAMPLE.COM", "example.com", true},
      {" example.com ", "example.com", true},
      {"*", "anything.test", true},
      {"*", "", true},
      {"example.com", "", false},
      {"*.example.com", "aexample.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.host));
    // A fresh matcher for each row keeps the patterns of earlier rows from causing a match.
    DomainMatcher m;
    ASSERT_TRUE(m.Add(c.pattern).has_value());
    EXPECT_EQ(m.Match(c.host), c.want);
  }
  DomainMatcher m;
  EXPECT_EQ(m.Add("*.").error().text(), "no domain after the wildcard");
  EXPECT_EQ(m.Add(".").error().text(), "no domain after the leading dot");
  ASSERT_TRUE(m.Add("  ").has_value());
  // Neither the two rejected patterns nor the blank one may leave anything behind in the matcher.
  EXPECT_TRUE(m.Empty());
}

}  // namespace
}  // namespace vigil::l7prot
