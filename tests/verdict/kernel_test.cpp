// Real-kernel tests: ipsets and firewall rules in a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/iptables/iptables.h"
#include "internal/netlink/ipset.h"
#include "internal/nftables/nftables.h"
#include "pkg/ipaddr/ipaddr.h"
#include "tests/support/netns.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using e2e::Sh;

// A deadline is a fixed point in time, so it is computed anew for each call; a stored one would
// make later calls share the same two seconds.
netlink::Deadline Soon() { return netlink::Clock::now() + 2s; }

// The sets are built once for the suite and shared by its tests. A suite set-up that returns early
// or fails leaves ok_ false, and SetUp then skips each test.
class KernelIpset : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::kInNetns) return;
    ok_ = Sh("ipset create kvq.ipv4.black hash:ip") && Sh("ipset add kvq.ipv4.black 192.0.2.1") &&
          Sh("ipset create kvq.ipv6.black hash:ip family inet6") &&
          Sh("ipset add kvq.ipv6.black 2001:db8::1") && Sh("ipset create kvq.ipv4.nets hash:net") &&
          Sh("ipset add kvq.ipv4.nets 10.0.0.0/8") && Sh("ipset create kvq.ipv4.list list:set");
    // Sixty long names make the listing large. They are added in ascending number, which is the
    // order the test expects back, and the first failure ends the loop.
    for (int i = 0; i < 60 && ok_; ++i) {
      const std::string n = "kvq.ipv4.m-with-long-name-" + std::to_string(i);
      ok_ = Sh("ipset create " + n + " hash:ip") && Sh("ipset add kvq.ipv4.list " + n);
    }
  }
  void SetUp() override {
    VIGIL_REQUIRE_NETNS();
    if (!ok_) GTEST_SKIP() << "the ipset tool could not create sets in the namespace";
  }
  static inline bool ok_ = false;
};

TEST_F(KernelIpset, TestAndList) {
  netlink::Config cfg;
  cfg.Workers = 2;
  // Kept low so that the eight lookups below go past it: two workers with three uses each cover
  // only six.
  cfg.TimesToLive = 3;
  // Must outlast the test, since the cached listing is asked for again after Stop.
  cfg.CacheTTL = 30s;
  auto c = netlink::NewClientWithFactory(cfg, netlink::NewNetlinkRequester);
  ASSERT_TRUE(c) << c.error().text();
  auto& cl = **c;
  for (int i = 0; i < 8; ++i) {  // several socket replacements on the way
    auto hit = cl.Test("kvq.ipv4.black", ipaddr::ParseIp("::ffff:192.0.2.1")->Wire(), Soon());
    ASSERT_TRUE(hit) << hit.error().text();
    EXPECT_TRUE(*hit);
  }
  auto miss = cl.Test("kvq.ipv4.black", ipaddr::ParseIp("192.0.2.2")->Wire(), Soon());
  ASSERT_FALSE(miss);
  // An address that is not in the set comes back as an error with its own code, not as false, and
  // differs from the ENOENT given for a set that does not exist.
  EXPECT_EQ(netlink::IpSetCode(miss.error()), 4103);
  auto missing = cl.Test("kvq.ipv4.none", ipaddr::ParseIp("192.0.2.2")->Wire(), Soon());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // value_or(false) turns an error into a failed expectation instead of reading a missing value.
  EXPECT_TRUE(cl.NoPoolTest("kvq.ipv6.black", ipaddr::ParseIp("2001:db8::1")->Wire(), Soon())
                  .value_or(false));
  EXPECT_TRUE(
      cl.Test("kvq.ipv4.nets", ipaddr::ParseIp("10.1.2.3")->Wire(), Soon()).value_or(false));

  // The last argument decides whether a cached listing will do: after Stop, the call with true
  // still answers while the one with false fails.
  auto nets = cl.List("kvq.ipv4.nets", Soon(), false);
  ASSERT_TRUE(nets) << nets.error().text();
  EXPECT_EQ(*nets, std::vector<std::string>{"10.0.0.0/8"});
  auto v6 = cl.List("kvq.ipv6.black", Soon(), false);
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::1"});
  // A list:set whose listing spans more than one small datagram comes back whole.
  auto members = cl.List("kvq.ipv4.list", Soon(), true);
  ASSERT_TRUE(members) << members.error().text();
  // The size is asserted first because front and back on an empty vector are undefined.
  ASSERT_EQ(members->size(), 60u);
  EXPECT_EQ(members->front(), "kvq.ipv4.m-with-long-name-0");
  EXPECT_EQ(members->back(), "kvq.ipv4.m-with-long-name-59");
  EXPECT_EQ(cl.List("kvq.ipv4.none", Soon(), false).error().Errno(), ENOENT);
  cl.Stop();
  // A cached listing is still answered after Stop.
  EXPECT_EQ(cl.List("kvq.ipv4.list", Soon(), true)->size(), 60u);
  EXPECT_EQ(cl.List("kvq.ipv4.nets", Soon(), false).error().text(), "client has been stopped");
}

class KernelRules : public ::testing::Test {
 protected:
  void SetUp() override { VIGIL_REQUIRE_NETNS(); }
  static bool MakeSets() {
    // Each name gets an IPv4 set and an IPv6 twin with "6" appended, the suffix FillRules and Want
    // take. Both tests create them, hence -exist.
    for (const char* s : {"kvq.country-cn", "kvq.country-de", "kvq.country-fr", "kvq.plain"}) {
      if (!Sh(std::string("ipset -exist create ") + s + " hash:net")) return false;
      if (!Sh(std::string("ipset -exist create ") + s + "6 hash:net family inet6")) return false;
    }
    return true;
  }
  // The same rule layout for every variant of the tools.
  static bool FillRules(const std::string& tool, const std::string& suffix) {
    const std::string t = tool + " ";
    // The chain cc has to exist before a rule can jump to it. -N fails on an existing chain, so
    // this can run only once per tool in a namespace.
    return Sh(t + "-N cc") && Sh(t + "-A cc -j LOG") && Sh(t + "-A cc -j ACCEPT") &&
           Sh(t + "-A INPUT -m set --match-set kvq.country-cn" + suffix + " src -j DROP") &&
           Sh(t + "-A INPUT -m set --match-set kvq.country-de" + suffix + " src -j REJECT") &&
           Sh(t + "-A INPUT -m set --match-set kvq.country-fr" + suffix + " src -j cc") &&
           Sh(t + "-A INPUT -m set --match-set kvq.plain" + suffix + " src -j DROP");
  }
  // kvq.country-fr maps to ACCEPT because its rule jumps to cc, where LOG does not end processing
  // and ACCEPT does. kvq.plain has a DROP rule too but is left out of the expected result.
  static std::map<std::string, std::string> Want(const std::string& suffix) {
    return {{"kvq.country-cn" + suffix, "DROP"},
            {"kvq.country-de" + suffix, "REJECT"},
            {"kvq.country-fr" + suffix, "ACCEPT"}};
  }
};

TEST_F(KernelRules, LegacyIptables) {
  // The sets come first, since a rule cannot match on a set that does not exist.
  if (!MakeSets() || !FillRules("iptables-legacy", "") || !FillRules("ip6tables-legacy", "6")) {
    GTEST_SKIP() << "iptables-legacy is not usable in the namespace";
  }
  // A later rule without a target does not change the set's verdict.
  Sh("iptables-legacy -A INPUT -m set --match-set kvq.country-cn src");
  auto v4 = iptables::GetIpTables("filter", false);
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(v4->GetSetNames(true, true), Want(""));
  auto v6 = iptables::GetIpTables("filter", true);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->GetSetNames(true, true), Want("6"));
  EXPECT_FALSE(iptables::GetIpTables("nosuchtable", false));
}

TEST_F(KernelRules, NftablesThroughIptablesNft) {
  if (!MakeSets() || !FillRules("iptables-nft", "") || !FillRules("ip6tables-nft", "6")) {
    GTEST_SKIP() << "iptables-nft is not usable in the namespace";
  }
  // An inet table with a chain of the same name is never read.
  Sh("nft add table inet filter");
  // The single quotes keep the shell from treating the semicolon as the end of the command.
  Sh("nft add chain inet filter INPUT '{ type filter hook input priority 0; }'");
  Sh("nft add rule inet filter INPUT drop");
  auto v4 = nftables::Init("filter", false);
  ASSERT_TRUE(v4) << v4.error().text();
  // The expected map is the one used for the legacy tables, so both readers must reduce the same
  // rules to the same verdicts.
  EXPECT_EQ(v4->GetSetNames(true, true), Want(""));
  auto v6 = nftables::Init("filter", true);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->GetSetNames(true, true), Want("6"));
}

}  // namespace
}  // namespace vigil
