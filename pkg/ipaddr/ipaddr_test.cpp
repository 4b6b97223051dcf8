#include "pkg/ipaddr/ipaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace vigil::ipaddr {
namespace {

TEST(Ip, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
    bool is4;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::FFFF:c000:0201", "192.0.2.1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // a single zero group stays
      {"::", "::", false},
      {"::1", "::1", false},
      {"::1.2.3.4", "::102:304", false},  // IPv4-compatible is not mapped
      {"fe80::", "fe80::", false},
      {"01.2.3.4", nullptr, false},
      {"1.2.3.4:80", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"", nullptr, false},
      {"example.com", nullptr, false},
      {"1.2.3", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIp(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(FormatIp(*ip), c.want);
    EXPECT_EQ(ip->Is4(), c.is4);
    EXPECT_EQ(ip->Wire().size(), c.is4 ? 4u : 16u);
  }
}

// The rate limiter's reading of the same texts: zones on IPv6, and the written family kept.
TEST(Ip, TextWithZoneAndFamily) {
  struct Case {
    const char* in;
    bool ok, v4;
    const char* zone;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true, ""},         {"::ffff:192.0.2.1", true, false, ""},
      {"fe80::1%eth0", true, false, "eth0"}, {"fe80::1%%", true, false, "%"},
      {"fe80::1%", false, false, ""},        {"%eth0", false, false, ""},
      {"1.2.3.4%x", false, false, ""},       {"01.2.3.4", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseIpText(c.in, true);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->v4, c.v4);
    EXPECT_EQ(t->zone, c.zone);
    EXPECT_EQ(t->addr.Is4(), std::string_view(c.in).find("192.0.2.1") != std::string_view::npos);
  }
  EXPECT_FALSE(ParseIpText("fe80::1%eth0", false));
}

// Each text under the three sets of rules in use: Go's strict form (the rate limiter), bare
// addresses and leading zeros (the verdict trees), and any number of digits too (ipMatch).
TEST(Prefix, FormsUnderEachSetOfRules) {
  const PrefixOptions strict{};
  const PrefixOptions tree{.bare_address = true, .leading_zeros = true};
  const PrefixOptions list{.bare_address = true, .leading_zeros = true, .any_length_digits = true};
  // The outcome: the length, "bare" for an address alone, or the error.
  auto outcome = [](const std::expected<Prefix, PrefixError>& p) -> std::string {
    if (p) return p->bits ? std::to_string(*p->bits) : "bare";
    switch (p.error()) {
      case PrefixError::kNoSlash:
        return "no slash";
      case PrefixError::kBadAddress:
        return "address";
      case PrefixError::kZone:
        return "zone";
      case PrefixError::kBadLength:
        return "length";
      case PrefixError::kLengthRange:
        return "range";
    }
    return "?";
  };
  struct Case {
    std::string_view in;
    const char* strict;
    const char* tree;
    const char* list;
  };
  const Case cases[] = {
      {"192.0.2.0/24", "24", "24", "24"},
      {"2001:db8::/32", "32", "32", "32"},
      {"0.0.0.0/0", "0", "0", "0"},
      {"::/0", "0", "0", "0"},
      {"192.0.2.1", "no slash", "bare", "bare"},
      {"2001:db8::1", "no slash", "bare", "bare"},
      {"fe80::1%eth0", "no slash", "zone", "zone"},
      {"fe80::1%eth0/64", "zone", "zone", "zone"},
      {"fe80::1%/64", "address", "address", "address"},
      {"fe80::1%eth0/1/64", "zone", "zone", "zone"},  // the last "/" ends the address
      {"192.0.2.0/8/16", "address", "address", "address"},
      {"/24", "address", "address", "address"},
      {"01.2.3.4/8", "address", "address", "address"},
      {"192.0.2.0/", "length", "length", "length"},
      {"192.0.2.0/+8", "length", "length", "length"},
      {"192.0.2.0/-8", "length", "length", "length"},
      {"192.0.2.0/ 8", "length", "length", "length"},
      {"192.0.2.0/8 ", "length", "length", "length"},
      {"192.0.2.0/0x8", "length", "length", "length"},
      {"192.0.2.0/00", "length", "0", "0"},
      {"192.0.2.0/024", "length", "24", "24"},
      {"192.0.2.0/0024", "length", "length", "24"},
      {"192.0.2.0/32", "32", "32", "32"},
      {"192.0.2.0/33", "range", "range", "range"},
      {"192.0.2.0/033", "length", "range", "range"},
      {"192.0.2.0/1000", "length", "length", "range"},
      {"192.0.2.0/99999999999999999999", "length", "length", "range"},
      {"::1/128", "128", "128", "128"},
      {"::1/129", "range", "range", "range"},
      {"::1/0128", "length", "length", "128"},
      // An IPv4-mapped text is IPv6: its length counts to 128.
      {"::ffff:192.0.2.0/120", "120", "120", "120"},
      {"::ffff:192.0.2.0/33", "33", "33", "33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outcome(ParsePrefix(c.in, strict)), c.strict);
    EXPECT_EQ(outcome(ParsePrefix(c.in, tree)), c.tree);
    EXPECT_EQ(outcome(ParsePrefix(c.in, list)), c.list);
  }
  EXPECT_EQ(outcome(ParsePrefix("192.0.2.0/024")), "length");  // the strict form is the default

  // The address is kept as written, with the family it was written in.
  auto v4 = ParsePrefix("192.0.2.77/24");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->v4);
  EXPECT_EQ(FormatIp(v4->addr), "192.0.2.77");
  auto mapped = ParsePrefix("::ffff:192.0.2.77/120");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->v4);
  EXPECT_TRUE(mapped->addr.Is4());
  EXPECT_EQ(FormatIp(mapped->addr), "192.0.2.77");
}

}  // namespace
}  // namespace vigil::ipaddr
