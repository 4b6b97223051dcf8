/*
 * Tests the verdict code from its parts up to the whole: set references, country sets, agent
 * queries, the network tree, the cookie text, the answers per kind and finally a service built by
 * NewServiceWith. FakeClient replaces the netlink client and answers from a FakeSets table that
 * the test also holds, so membership and failures can change after the agent has taken the client.
 * The challenge is a fake component whose result each test sets. The access log function is
 * process-wide, so the fixtures that produce answers install their own.
 */
#include "internal/verdict/verdict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <type_traits>

#include "internal/splash/testing/fake_component.h"
#include "internal/stat/stat.h"
#include "internal/verdict/agent.h"
#include "internal/verdict/cookie.h"
#include "internal/verdict/ip_tree.h"
#include "internal/verdict/kinds.h"

namespace vigil::verdict {
namespace {

using msgmodsec::Action;
using msgmodsec::IpCategory;
using splash::testing::FakeComponent;

// A service that cannot judge cannot be made, so no request passes for a missing one.
struct StopOnly : Service {
  void Stop() override {}
};
// Holds while at least one of GetVerdict and MatchIP is pure virtual; giving both a default body
// breaks the build here.
static_assert(std::is_abstract_v<StopOnly>);

// The kernel's sets as a table, with failures to inject.
struct FakeSets {
  std::mutex mu;
  // A name without an entry is a set that does not exist and answers ENOENT; an entry with no
  // addresses is an existing, empty set.
  std::map<std::string, std::set<std::string>> members;   // set -> canonical addresses
  std::map<std::string, std::vector<std::string>> lists;  // list:set -> member sets
  // Looked up before members, so an injected failure wins even when the set holds the address.
  std::map<std::string, Error> failures;
  std::vector<std::string> tested;
  // Lets a test tell one stop of the client from several.
  int stops = 0;
};

// Shares its table with the test through a shared pointer, because the client itself is moved into
// the agent and out of the test's reach.
class FakeClient final : public netlink::IClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeSets> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> List(const std::string& name, netlink::Deadline, bool) override {
    std::lock_guard lk(s_->mu);
    if (auto it = s_->lists.find(name); it != s_->lists.end()) return it->second;
    return Fail(Error::FromErrno(ENOENT));
  }
  // Takes no lock here: Test locks the same mutex, which is not recursive.
  Result<bool> NoPoolTest(const std::string& name, std::span<const uint8_t> addr,
                          netlink::Deadline d) override {
    return Test(name, addr, d);
  }
  void Stop() override {
    std::lock_guard lk(s_->mu);
    ++s_->stops;
  }
  Result<bool> Test(const std::string& name, std::span<const uint8_t> addr,
                    netlink::Deadline) override {
    std::lock_guard lk(s_->mu);
    s_->tested.push_back(name);
    if (auto it = s_->failures.find(name); it != s_->failures.end()) return Fail(it->second);
    auto it = s_->members.find(name);
    if (it == s_->members.end()) return Fail(Error::FromErrno(ENOENT));
    // The bytes are turned into text before the lookup, so members must be stored in canonical
    // form, such as 2001:db8::1 and not 2001:DB8::1.
    if (it->second.contains(ipaddr::FormatIpBytes(addr))) return true;
    // A miss comes back as a kernel error code, not as false. The agent has to read this one as
    // "not a member": the kNotFound cases below depend on it, while any other injected error must
    // end in kErr.
    return Fail(netlink::KernelCodeError(-4103));
  }

 private:
  std::shared_ptr<FakeSets> s_;
};

Config BaseConfig() {
  Config c;
  c.WhiteListIPSet = {"w.ipv4", "ipv6://w.ipv6"};
  c.WhitelistStaticIpSet = {"ws.ipv4"};
  c.RemoteProxylistIpSet = {"rp.ipv4"};
  c.IgnorelistIpSet = {"ig.ipv4"};
  c.BlacklistLocalIpSet = {"bl.ipv4"};
  c.BlacklistIpSet = {"b.ipv4", "list://kvq.ipv4.black.sync"};
  c.GraylistIpSet = {"g.ipv4"};
  c.SplashIpSet = {"s.ipv4"};
  c.QueryBatchWaitTimeoutMs = 500;
  return c;
}

// Splits the families between the readers: iptables answers for IPv4 and fails for IPv6, where
// nftables has to step in.
RuleReaders CountryReaders() {
  RuleReaders r;
  r.iptables = [](bool ipv6) -> Result<std::map<std::string, std::string>> {
    if (ipv6) return Fail(Error::FromErrno(ENOPROTOOPT));
    return std::map<std::string, std::string>{{"x.country-cn", "DROP"}};
  };
  r.nftables = [](bool ipv6) -> Result<std::map<std::string, std::string>> {
    // Shows up in the deny list only if nftables is asked for IPv4 although iptables has already
    // answered.
    if (!ipv6) return std::map<std::string, std::string>{{"never.country-xx", "DROP"}};
    return std::map<std::string, std::string>{{"x.country-de6", "REJECT"},
                                              {"x.country-fr6", "ACCEPT"}};
  };
  return r;
}

TEST(SetReferences, Parse) {
  const std::vector<std::string> refs = {"kvq.ipv4.whitelist",
                                         "ip://a",
                                         "IPV4://b",
                                         "IPV6://kvq.ipv6.white",
                                         "list://kvq.ipv4.white.sync",
                                         "http://x",
                                         "ipv6://",
                                         "ipv6://bad host",
                                         "%zz",
                                         "1ab:c",
                                         "ip://Case.Kept/path"};
  const std::vector<IpSetEntity> want = {
      {"kvq.ipv4.whitelist", 2},  {"a", 2},        {"b", 2}, {"kvq.ipv6.white", 10},
      {"kvq.ipv4.white.sync", 0}, {"Case.Kept", 2}};
  EXPECT_EQ(GetSetsProto(refs), want);
}

TEST(CountrySets, PullSortsIntoAllowAndDeny) {
  PullCountriesIpSets(CountryReaders());
  // DROP and REJECT both put a set in the deny list, ACCEPT in the allow list. The second value is
  // 2 for the IPv4 set and 10 for the IPv6 one, following the family that was asked for.
  EXPECT_EQ(*GetDenyCountryList(),
            (std::vector<IpSetEntity>{{"x.country-cn", 2}, {"x.country-de6", 10}}));
  EXPECT_EQ(*GetAllowCountryList(), (std::vector<IpSetEntity>{{"x.country-fr6", 10}}));
}

struct AgentFixture {
  std::shared_ptr<FakeSets> sets = std::make_shared<FakeSets>();
  std::unique_ptr<Agent> agent;
  explicit AgentFixture(Config cfg = BaseConfig()) {
    // Creates each set empty, so testing an address in it is a plain miss and not ENOENT.
    for (const char* s : {"w.ipv4", "ws.ipv4", "rp.ipv4", "ig.ipv4", "bl.ipv4", "b.ipv4", "g.ipv4",
                          "s.ipv4", "x.country-cn", "b1.ipv4"}) {
      sets->members[s];
    }
    // An address put in b1.ipv4 is black only by way of this list, which is how the list:set case
    // is told from the plain one.
    sets->lists["kvq.ipv4.black.sync"] = {"b1.ipv4"};
    auto a = Agent::New(cfg, std::make_unique<FakeClient>(sets), CountryReaders());
    agent = std::move(*a);
  }
  // The address must be in canonical text, since FakeClient compares it with formatted bytes.
  void Put(const std::string& set, const std::string& ip) { sets->members[set].insert(ip); }
};

// Checks which signal wins when several apply. Black and country sets count only for proxied
// requests, where real and peer address differ: an address in b.ipv4 gives kNotFound when direct
// and kBlack when proxied. White beats black and gray, and a gray address escapes the captcha by
// ignore list, domain, cookie or Cloudflare.
TEST(Agent, QueryDecisionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> in;  // sets that hold the address
    bool proxied;
    bool port_protection, wl_domain, cookie, cloudflare;
    Kind want;
  };
  // The five flags of a row are, in order, proxied, port protection, whitelisted domain, cookie
  // and Cloudflare. "port protection with cookie" is thus false, true, false, true, false.
  const Case cases[] = {
      {"direct black is not blocked",
       {"b.ipv4"},
       false,
       false,
       false,
       false,
       false,
       Kind::kNotFound},
      {"proxied black", {"b.ipv4"}, true, false, false, false, false, Kind::kBlack},
      {"proxied black via list:set", {"b1.ipv4"}, true, false, false, false, false, Kind::kBlack},
      {"proxied white before black",
       {"w.ipv4", "b.ipv4"},
       true,
       false,
       false,
       false,
       false,
       Kind::kWhite},
      {"proxied local black before country",
       {"bl.ipv4", "x.country-cn"},
       true,
       false,
       false,
       false,
       false,
       Kind::kBlackLocal},
      {"proxied country", {"x.country-cn"}, true, false, false, false, false, Kind::kCountryBlack},
      {"proxied remote proxy first",
       {"rp.ipv4", "w.ipv4"},
       true,
       false,
       false,
       false,
       false,
       Kind::kRemoteProxy},
      {"proxied static white",
       {"ws.ipv4", "b.ipv4"},
       true,
       false,
       false,
       false,
       false,
       Kind::kWhiteStatic},
      {"gray direct", {"g.ipv4"}, false, false, false, false, false, Kind::kCaptcha},
      {"gray and white direct",
       {"g.ipv4", "w.ipv4"},
       false,
       false,
       false,
       false,
       false,
       Kind::kWhite},
      {"gray and white proxied",
       {"g.ipv4", "w.ipv4"},
       true,
       false,
       false,
       false,
       false,
       Kind::kWhite},
      {"gray proxied ignores white static",
       {"g.ipv4"},
       true,
       false,
       false,
       false,
       false,
       Kind::kCaptcha},
      {"gray ignored", {"g.ipv4", "ig.ipv4"}, false, false, false, false, false, Kind::kIgnored},
      {"gray domain before cookie", {"g.ipv4"}, false, false, true, true, false, Kind::kWlDomain},
      {"gray cookie", {"g.ipv4"}, false, false, false, true, false, Kind::kNotFound},
      {"gray cloudflare", {"g.ipv4"}, false, false, false, false, true, Kind::kNotFound},
      {"splash", {"s.ipv4"}, false, false, false, false, false, Kind::kSplash},
      {"port protection", {}, false, true, false, false, false, Kind::kSplash},
      {"port protection with cookie", {}, false, true, false, true, false, Kind::kNotFound},
      {"port protection white", {"w.ipv4"}, false, true, false, false, false, Kind::kWhite},
      {"port protection ignore", {"ig.ipv4"}, false, true, false, false, false, Kind::kIgnored},
      {"port protection proxied", {"ig.ipv4"}, true, true, false, false, false, Kind::kSplash},
      {"nothing", {}, false, false, false, false, false, Kind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps one row's set members from deciding the next.
    AgentFixture f;
    for (const auto& s : c.in) f.Put(s, "192.0.2.1");
    // A differing peer address is all that makes a request proxied.
    const char* conn = c.proxied ? "10.0.0.1" : "192.0.2.1";
    // The Ezoic flag is false in each row; the next test covers it.
    EXPECT_EQ(f.agent->Query("192.0.2.1", conn, c.port_protection, false, c.wl_domain, c.cookie,
                             c.cloudflare),
              c.want);
  }
}

TEST(Agent, QueryErrorsAndAddressForms) {
  AgentFixture f;
  // A real IP that does not parse is an error, not a miss, so it must not come out as kNotFound.
  EXPECT_EQ(f.agent->Query("not-an-ip", "1.2.3.4", false, false, false, false, false), Kind::kErr);
  EXPECT_EQ(f.agent->Query("1.2.3.4", "1.2.3.4", false, true, false, false, false),
            Kind::kNotFound);  // Ezoic ends the query at once
  f.Put("g.ipv4", "192.0.2.9");
  // A mapped real IP is tested as IPv4.
  EXPECT_EQ(
      f.agent->Query("::ffff:192.0.2.9", "::ffff:192.0.2.9", false, false, false, false, false),
      Kind::kCaptcha);
  // The address is still in g.ipv4, yet the query now gives kErr: a failed lookup must not pass
  // for a hit or a miss.
  f.sets->failures.emplace("g.ipv4", Error("netlink: recvfrom: boom"));
  EXPECT_EQ(f.agent->Query("192.0.2.9", "192.0.2.9", false, false, false, false, false),
            Kind::kErr);
  f.agent->Stop();
  // Stopping the agent also stops the client it owns.
  EXPECT_EQ(f.sets->stops, 1);
}

TEST(Agent, MatchCategories) {
  AgentFixture f;
  f.Put("b.ipv4", "192.0.2.1");
  f.Put("w.ipv4", "192.0.2.2");
  // This address is now in both the white and the black set; white has to win.
  f.Put("b.ipv4", "192.0.2.2");
  f.Put("s.ipv4", "192.0.2.3");
  f.sets->members["w.ipv6"].insert("2001:db8::1");
  auto found = f.agent->Match(
      {"192.0.2.1", "bogus", "::ffff:192.0.2.2", "192.0.2.3", "2001:DB8::1", "192.0.2.99"}, true,
      0);
  const std::vector<std::pair<std::string, IpCategory>> want = {
      {"192.0.2.1", IpCategory::CATEGORY_BLACK},
      {"192.0.2.2", IpCategory::CATEGORY_WHITE},
      {"192.0.2.3", IpCategory::CATEGORY_GRAYSPLASH},
      {"2001:db8::1", IpCategory::CATEGORY_WHITE},
      {"192.0.2.99", IpCategory::CATEGORY_NOT_FOUND}};
  // Must stop the test on a mismatch, because the loop indexes found by the length of want.
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(found[i].Ip, want[i].first);
    EXPECT_EQ(found[i].Category, want[i].second);
  }
}

TEST(IpTree, PrefixesAndFamilies) {
  IpTree t;
  ASSERT_TRUE(t.Add("198.51.100.0/24", "cloudflare"));
  ASSERT_TRUE(t.Add("2400:cb00::/32", "cloudflare"));
  ASSERT_TRUE(t.Add("2a06:98c0::", "cloudflare"));  // bare IPv6 reads as /32
  ASSERT_TRUE(t.Add("2001:db8::/48", "cloudflare"));
  // Text that is no network and a prefix beyond 32 bits for IPv4 are both refused.
  EXPECT_FALSE(t.Add("not-a-net", "x"));
  EXPECT_FALSE(t.Add("1.2.3.4/33", "x"));
  EXPECT_TRUE(t.Contains("198.51.100.7", "cloudflare"));
  // A mapped address is looked up in the IPv4 networks.
  EXPECT_TRUE(t.Contains("::ffff:198.51.100.7", "cloudflare"));
  EXPECT_FALSE(t.Contains("198.51.101.7", "cloudflare"));
  EXPECT_TRUE(t.Contains("2400:cb00:1::1", "cloudflare"));
  // Only the first 32 bits, 2a06:98c0, have to agree with the bare address added above.
  EXPECT_TRUE(t.Contains("2a06:98c0:ffff::1", "cloudflare"));
  // Lookups are at /32 too: a longer IPv6 network never holds an address.
  EXPECT_FALSE(t.Contains("2001:db8::1", "cloudflare"));
  // An address that does not parse finds nothing rather than failing.
  EXPECT_FALSE(t.Lookup("junk"));
  t.Clear();
  EXPECT_FALSE(t.Contains("198.51.100.7", "cloudflare"));
}

TEST(Cookie, UntrustedCookieText) {
  const int64_t now = 1700000000;
  // The expiry is now plus the lifetime: 1700000000 + 3600 = 1700003600. It appears in the cookie
  // value and is also part of the hashed text.
  const std::string c = UntrustedCookie("192.0.2.1", "UA", "key", "example.com", 3600, true, now);
  // "qxsplashchk=" is 12 characters long and a SHA-1 in hex is 40, hence substr(12, 40). The hash
  // is taken from the result itself, so this check covers only the text around it; the next one
  // pins the hash.
  EXPECT_EQ(c,
            "qxsplashchk=" + c.substr(12, 40) +
                ".1700003600.0; Path=/; Domain=example.com; Max-Age=3600; HttpOnly; SameSite=Lax");
  // sha1("192.0.2.1" "UA" "key" "1700003600")
  EXPECT_EQ(c.substr(12, 40), "200285605d221f478f9a11743bd7906bafd1d342");
  // A lifetime of 0 leaves Max-Age out altogether.
  EXPECT_EQ(UntrustedCookie("i", "u", "k", ".example.com", 0, true, now).find("Max-Age"),
            std::string::npos);
  // The leading dot of the host is dropped from Domain.
  EXPECT_NE(
      UntrustedCookie("i", "u", "k", ".example.com", 0, true, now).find("; Domain=example.com;"),
      std::string::npos);
  // A negative lifetime is written as Max-Age=0, not as -5.
  EXPECT_NE(UntrustedCookie("i", "u", "k", "h.test", -5, true, now).find("; Max-Age=0;"),
            std::string::npos);
  // A host that is an IP address gets no Domain, even with the flag on.
  EXPECT_EQ(UntrustedCookie("i", "u", "k", "2001:db8::1", 1, true, now).find("Domain"),
            std::string::npos);
  EXPECT_EQ(UntrustedCookie("i", "u", "k", "h.test", 1, false, now).find("Domain"),
            std::string::npos);
}

// A challenge component whose every answer is the page.
std::shared_ptr<FakeComponent> ShowingThePage() {
  auto c = std::make_shared<FakeComponent>();
  c->result.response.action = Action::SPLASH;
  return c;
}

msgmodsec::RequestPhase Request(bool legacy, std::string real_ip = "203.0.113.5") {
  msgmodsec::RequestPhase p;
  p.client_address = "10.0.0.1";
  p.real_ip = std::move(real_ip);
  p.scheme = "https";
  p.request_host = "shop.example.com";
  p.unparsed_uri = legacy ? "-" : "/cart";
  p.headers = {{"User-Agent", legacy ? "-" : "Mozilla"}};
  return p;
}

// Holds a VerdictSet together with records of what it does besides answering: access log lines and
// captcha events. The clock is fixed so that results do not depend on the time of the run.
struct KindsFixture {
  std::shared_ptr<FakeComponent> challenge = ShowingThePage();
  std::vector<std::pair<std::string, std::string>> logged;
  std::vector<std::string> events;
  std::unique_ptr<VerdictSet> set;
  explicit KindsFixture(bool splash_enabled = true) {
    VerdictSet::Hooks h;
    h.challenge = challenge;
    h.add_captcha_event = [this](const std::string& ip, const std::string& e) {
      events.push_back(ip + " " + e);
    };
    h.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    set = std::make_unique<VerdictSet>(h);
    Config c;
    c.SplashScreenEnabled = splash_enabled;
    c.SplashUntrustedKey = "key";
    c.SplashCookieTTL = 3600;
    EXPECT_TRUE(set->Init(c));
    // Installed after Init, so this recorder is the function in place whatever Init has set up.
    InstallLogFunction(
        [this](std::string_view ip, std::string_view w) { logged.emplace_back(ip, w); });
  }
};

// Runs each kind in both dialects. Legacy tells white, static white and not found apart where
// current says ALLOW for all of them; the deny answers are the same in both. An error is allowed
// through in either dialect and leaves no log line.
TEST(VerdictKinds, Dialects) {
  struct Case {
    Kind kind;
    Action legacy, current;
    const char* word;  // "" for none
  };
  const Case cases[] = {
      {Kind::kRemoteProxy, Action::REMOTE_PROXY, Action::REMOTE_PROXY, ""},
      {Kind::kWhite, Action::WHITE, Action::ALLOW, "whitelisted"},
      {Kind::kWhiteStatic, Action::WHITE_STATIC, Action::ALLOW, "whitelisted"},
      {Kind::kIgnored, Action::NOTFOUND, Action::ALLOW, ""},
      {Kind::kNotFound, Action::NOTFOUND, Action::ALLOW, ""},
      {Kind::kWlDomain, Action::NOTFOUND, Action::ALLOW, ""},
      {Kind::kBlackLocal, Action::DENY_LOCAL, Action::DENY_LOCAL, "blacklisted"},
      {Kind::kCountryBlack, Action::COUNTRY_BLACK_DENY, Action::COUNTRY_BLACK_DENY,
       "blacklisted_country"},
      {Kind::kBlack, Action::BLACK_DENY, Action::BLACK_DENY, "blacklisted"},
      {Kind::kErr, Action::ALLOW, Action::ALLOW, ""},
      {Kind::kSplash, Action::SPLASH, Action::SPLASH, "splashscreen"},
      {Kind::kCaptcha, Action::GRAYLIST, Action::GRAYLIST, "graylisted_captcha"},
  };
  for (const auto& c : cases) {
    for (bool legacy : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + (legacy ? " legacy" : " current"));
      // The recorders start empty for each kind and dialect, so the counts below belong to a
      // single Set call.
      KindsFixture f;
      auto req = Request(legacy);
      const wraps::WrappedRequestInfo r(req);
      auto resp = f.set->Set(c.kind, r, {});
      EXPECT_EQ(resp.action, legacy ? c.legacy : c.current);
      if (std::string_view(c.word).empty()) {
        EXPECT_TRUE(f.logged.empty());
      } else {
        ASSERT_EQ(f.logged.size(), 1u);
        EXPECT_EQ(f.logged[0].first, "203.0.113.5");  // the real IP
        EXPECT_EQ(f.logged[0].second, c.word);
      }
      // The challenge runs only in the current dialect. A legacy request gets the bare SPLASH or
      // GRAYLIST action without the component being asked.
      const bool challenged = !legacy && (c.kind == Kind::kSplash || c.kind == Kind::kCaptcha);
      // The challenge's answer replaces the response whole; the others carry the peer address.
      EXPECT_EQ(resp.ip, challenged ? "" : "10.0.0.1");
      EXPECT_EQ(f.challenge->ttls.size(), challenged ? 1u : 0u);
      // Only the captcha records an event; a splash page does not.
      EXPECT_EQ(f.events.size(), !legacy && c.kind == Kind::kCaptcha ? 1u : 0u);
      // A whitelisted domain is the one kind here that hands out a cookie, and only in the current
      // dialect.
      EXPECT_EQ(!resp.splash_cookie.empty(), !legacy && c.kind == Kind::kWlDomain);
    }
  }
}

TEST(VerdictKinds, ChallengeEdgeCases) {
  {
    // With the splash screen off, a splash verdict lets the request pass, while a captcha verdict
    // is still served.
    KindsFixture f(/*splash_enabled=*/false);
    auto req = Request(false);
    const wraps::WrappedRequestInfo r(req);
    EXPECT_EQ(f.set->Set(Kind::kSplash, r, {}).action, Action::ALLOW);
    EXPECT_EQ(f.set->Set(Kind::kCaptcha, r, {}).action, Action::GRAYLIST);
    // Two Set calls but one event: the splash call adds none.
    EXPECT_EQ(f.events, std::vector<std::string>{"203.0.113.5 REQUESTED"});
  }
  {
    KindsFixture f;
    // The component's refusal reaches the module unchanged for both kinds.
    f.challenge->result.response.action = Action::UNSUPPORTED_TYPE;
    auto req = Request(false);
    const wraps::WrappedRequestInfo r(req);
    EXPECT_EQ(f.set->Set(Kind::kCaptcha, r, {}).action, Action::UNSUPPORTED_TYPE);
    EXPECT_EQ(f.set->Set(Kind::kSplash, r, {}).action, Action::UNSUPPORTED_TYPE);
    // Of the two calls only one leaves a line, and its word differs from the usual
    // graylisted_captcha because no captcha was shown.
    ASSERT_EQ(f.logged.size(), 1u);
    EXPECT_EQ(f.logged[0].second, "graylisted_blocked");
    // A failure of the component answers at once; a failed validation goes on.
    f.challenge->result.response.action = Action::SPLASH;
    // With a plain error the component's own action, SPLASH, is returned and never becomes
    // GRAYLIST.
    f.challenge->result.error = Error("template missing");
    EXPECT_EQ(f.set->Set(Kind::kCaptcha, r, {}).action, Action::SPLASH);
    // The same response with an error of kind kValidation runs on to the normal captcha answer.
    f.challenge->result.error = Error("bots", ErrorKind::kValidation);
    EXPECT_EQ(f.set->Set(Kind::kCaptcha, r, {}).action, Action::GRAYLIST);
    // A check request from a client on no list is let through by SkipCheck.
    EXPECT_EQ(f.set->Set(Kind::kNotFound, r, {splash::CookieKind::kNone, true}).action,
              Action::SPLASH_PASS);
  }
}

// Runs the real service on fakes for the ipset client, the rule readers, the challenge and the
// flood check. Only the Cloudflare file is real, in a temporary directory made for each test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stat::Stop();  // a collector that ignores the reports
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vigil-verdict-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Service> Make(Config cfg) {
    // Only the directory matters: the service looks for cloudflare.txt beside this path, and the
    // JSON file itself is not written.
    cfg.WhiteListDescPath = dir_ + "/whitelist_description.json";
    Dependencies d;
    d.make_client = [this](const netlink::Config&) -> Result<std::unique_ptr<netlink::IClient>> {
      return std::unique_ptr<netlink::IClient>(std::make_unique<FakeClient>(sets_));
    };
    d.readers = CountryReaders();
    d.kinds.challenge = challenge_;
    // Counts the call and then fails, so each captcha answer in these tests also shows that an
    // error of the check changes nothing.
    d.is_attack = [this](const wraps::WrappedRequest&) -> Result<bool> {
      ++attacks_;
      return Fail("alert socket gone");
    };
    auto s = NewServiceWith(cfg, d);
    EXPECT_TRUE(s) << s.error().text();
    InstallLogFunction([](std::string_view, std::string_view) {});
    return *s;
  }

  std::string dir_;
  // Starts without any set, unlike AgentFixture. Sets a test does not create answer ENOENT, and
  // since gray addresses still get their captcha, a missing set does not turn a query into kErr.
  std::shared_ptr<FakeSets> sets_ = std::make_shared<FakeSets>();
  std::shared_ptr<FakeComponent> challenge_ = ShowingThePage();
  int attacks_ = 0;
};

TEST_F(ServiceTest, Signals) {
  // Must be written before Make, because the service reads it once while being built. The comment,
  // the blank lines and the bad entry must not keep the one network from loading.
  std::ofstream(dir_ + "/cloudflare.txt") << "# edges\n\n   \n198.51.100.0/24\nbogus line\n";
  // The second address is gray and also inside the Cloudflare network, so it shows whether the
  // real IP is wrongly taken for the peer.
  sets_->members["g.ipv4"] = {"203.0.113.5", "198.51.100.9"};
  sets_->members["s.ipv4"] = {"203.0.113.6"};
  Config cfg = BaseConfig();
  cfg.SplashScreenEnabled = true;
  cfg.PortProtection = true;
  cfg.TrustEzoic = true;
  cfg.DisableSplashForCloudFlare = true;
  auto svc = Make(cfg);
  struct Case {
    const char* name;
    std::function<void(msgmodsec::RequestPhase&)> edit;
    bool cookie_valid;
    Action want;
  };
  // Sets peer and real IP alike, which turns the proxied default request into a direct one.
  auto direct = [](const char* ip) {
    return [ip](msgmodsec::RequestPhase& p) {
      p.client_address = ip;
      p.real_ip = ip;
    };
  };
  const Case cases[] = {
      {"gray list gets the captcha", direct("203.0.113.5"), false, Action::GRAYLIST},
      {"cookie \"-\" is never valid",
       [&](auto& p) {
         direct("203.0.113.5")(p);
         // The facts claim a valid cookie, but the value "-" is refused by GetVerdict itself, so
         // the captcha stays.
         p.headers.push_back({"Cookie", "qxsplashchk=-"});
       },
       true, Action::GRAYLIST},
      {"valid cookie",
       [&](auto& p) {
         direct("203.0.113.5")(p);
         p.headers.push_back({"Cookie", "qxsplashchk=abc"});
       },
       true, Action::ALLOW},
      {"ezoic in any case",
       [&](auto& p) {
         direct("203.0.113.5")(p);
         // The mark is found after lowercasing the agent, so X-MiddleTon matches x-middleton.
         p.headers = {{"User-Agent", "Mozilla X-MiddleTon/1"}};
       },
       false, Action::ALLOW},
      {"cloudflare decided by the peer address",
       [&](auto& p) {
         p.client_address = "198.51.100.7";
         p.real_ip = "203.0.113.5";
       },
       false, Action::ALLOW},
      {"cloudflare range as real ip only", [&](auto& p) { p.real_ip = "198.51.100.9"; }, false,
       Action::GRAYLIST},
      {"port 52229 is protected",
       [&](auto& p) {
         // This address is in no set, so the splash page can come only from the port: 52229 maps
         // to one of the two protected public ports.
         direct("203.0.113.77")(p);
         p.server_port = 52229;
       },
       false, Action::SPLASH},
      {"port 2083 is not in the table",
       [&](auto& p) {
         direct("203.0.113.77")(p);
         // The public number itself has no mapping, so protection does not apply and the request
         // passes.
         p.server_port = 2083;
       },
       false, Action::ALLOW},
      {"bad real ip fails open", [&](auto& p) { p.real_ip = "nonsense"; }, false, Action::ALLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request(false);
    c.edit(req);
    // Uses the untrusted kind on purpose: GetVerdict accepts any cookie kind other than kNone.
    const splash::Facts facts{
        c.cookie_valid ? splash::CookieKind::kUntrusted : splash::CookieKind::kNone, false};
    auto v = svc->GetVerdict(wraps::WrappedRequestInfo(req), facts);
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ((*v)->action, c.want);
  }
  svc->Stop();
  // The second Stop must have no effect, so the client sees a single one.
  svc->Stop();
  EXPECT_EQ(sets_->stops, 1);
}

TEST_F(ServiceTest, CaptchaCallsIsAttackOnceAndFailuresFailOpen) {
  sets_->members["g.ipv4"] = {"203.0.113.5"};
  sets_->members["s.ipv4"] = {"203.0.113.6"};
  auto svc = Make(BaseConfig());
  auto gray = Request(false, "203.0.113.5");
  gray.client_address = "203.0.113.5";
  EXPECT_EQ((*svc->GetVerdict(wraps::WrappedRequestInfo(gray), {}))->action, Action::GRAYLIST);
  EXPECT_EQ(attacks_, 1);
  auto splash = Request(false, "203.0.113.6");
  splash.client_address = "203.0.113.6";
  (void)svc->GetVerdict(wraps::WrappedRequestInfo(splash), {});
  // Still 1: a splash verdict does not call the flood check.
  EXPECT_EQ(attacks_, 1);

  // Injected into the running service. The lookup now fails, the kind becomes kErr, and the
  // request is allowed with the peer address in the answer.
  sets_->failures.emplace("g.ipv4", Error("netlink: recvfrom: boom"));
  auto failed = Request(false);
  auto v = svc->GetVerdict(wraps::WrappedRequestInfo(failed), {});
  EXPECT_EQ((*v)->action, Action::ALLOW);
  EXPECT_EQ((*v)->ip, "10.0.0.1");

  // The failure on g.ipv4 is still in place, yet the address is found through s.ipv4.
  auto found = svc->MatchIP({"203.0.113.6"}, false, 0);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Category, IpCategory::CATEGORY_GRAYSPLASH);
}

}  // namespace
}  // namespace vigil::verdict
