#include "pkg/ipaddr/ipaddr.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vigil::ipaddr
