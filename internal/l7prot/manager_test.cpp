#include "internal/l7prot/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "internal/l7prot/test_util.h"

namespace vigil::l7prot {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
namespace fs = std::filesystem;

class ManagerTest : public testing::TempDirTest {
 protected:
  std::shared_ptr<ManagerImpl> Make() {
    ManagerOptions o;
    o.data_dir = (dir_ / "data").string();
    o.window_dir = (dir_ / "cache").string();
    o.memcache_path = (dir_ / "l7prot_memcache.yml").string();
    o.now_ms = [this] { return now_ms_.load(); };
    return std::make_shared<ManagerImpl>(std::move(o));
  }
  // A started manager with the service switched on.
  std::shared_ptr<ManagerImpl> Started() {
    auto m = Make();
    EXPECT_TRUE(m->Start().has_value());
    EXPECT_TRUE(m->SetServiceEnabled(true).has_value());
    return m;
  }
  void Tuning(const std::string& text) { std::ofstream(dir_ / "l7prot_memcache.yml") << text; }
  int64_t Add(ManagerImpl& m, const std::string& payload) {
    auto r = m.CreateRule(payload);
    EXPECT_TRUE(r.has_value()) << payload << ": " << r.error().text();
    return r ? r->ID : 0;
  }
  static l7prot::Result Hit(ManagerImpl& m, const std::string& ip, const std::string& host) {
    auto r = m.Match(FakeRequest(ip, host));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(l7prot::Result{});
  }
  WindowState State(ManagerImpl& m, const std::string& key) {
    WindowState st;
    if (!m.limiter().Get(key, st)) return WindowState{-1, -1, -1, -1};
    return st;
  }

  std::atomic<int64_t> now_ms_{1700000000000};
};

TEST_F(ManagerTest, ServiceOffMeansContinueWithoutCounting) {
  auto m = Make();
  ASSERT_TRUE(m->Start().has_value());
  EXPECT_EQ(m->ServiceEnabled().value(), false);
  EXPECT_FALSE(stats_.enabled.load());
  Add(*m, R"({"ips":["10.0.0.0/8"],"limit":"0","action":"deny"})");
  auto r = Hit(*m, "10.0.0.1", "a.test");
  EXPECT_EQ(r.Action, Action::kContinue);
  EXPECT_EQ(r.RuleID, 0);
  EXPECT_EQ(m->limiter().Size(), 0);
  EXPECT_EQ(m->PeekAction(FakeRequest("10.0.0.1", "a.test")).Action, Action::kContinue);
  EXPECT_EQ(stats_.delays_ok.load(), 0) << "nothing measured while off";
  EXPECT_NE(ErrorLog().find("TRACE: l7prot: rate limiting is disabled, skip checking for client "
                            "10.0.0.1"),
            std::string::npos);
  ASSERT_TRUE(m->SetServiceEnabled(true).has_value());
  EXPECT_TRUE(stats_.enabled.load());
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").Action, Action::kDeny);
  m->Stop();
}

TEST_F(ManagerTest, FirstRuleDecidesAndOnlyItsKeyCounts) {
  auto m = Started();
  const int64_t wide = Add(*m, R"({"ips":["10.0.0.0/8"],"limit":"2","timeframe":"1m"})");
  const int64_t narrow = Add(*m, R"({"ips":["10.0.0.1"],"limit":"0","action":"deny"})");
  for (int i = 0; i < 2; ++i) {
    auto r = Hit(*m, "10.0.0.1", "a.test");
    EXPECT_EQ(r.Action, Action::kContinue);
    EXPECT_EQ(r.RuleID, wide);
    EXPECT_EQ(r.Timeframe, 1min);
  }
  auto r = Hit(*m, "10.0.0.1", "a.test");
  EXPECT_EQ(r.Action, Action::kSplash) << "the defaults' action fills the rule's empty one";
  EXPECT_EQ(State(*m, "rule_" + std::to_string(wide) + ":10.0.0.1").CurrCount, 3);
  EXPECT_EQ(State(*m, "rule_" + std::to_string(narrow) + ":10.0.0.1").CurrCount, -1);
  EXPECT_EQ(stats_.triggered.load(), 1);
  EXPECT_EQ(stats_.delays_ok.load(), 3) << "one delay per evaluation";
  // Log events are on by default: the access log carries the line.
  EXPECT_NE(AccessLog().find(
                fmt::format("l7prot: matched rule {}, rate limit exceeded, action: splash", wide)),
            std::string::npos)
      << AccessLog();
  m->Stop();
}

TEST_F(ManagerTest, SelectionByAddressHostAndFamily) {
  auto m = Started();
  const int64_t both = Add(
      *m,
      R"({"label":"both","ips":["10.0.0.0/24"],"domains":["shop.test"],"limit":"0","action":"deny"})");
  const int64_t v6 = Add(*m, R"({"ips":["2001:db8::/32"],"limit":"100"})");
  const int64_t dom = Add(*m, R"({"domains":[".Example.com"],"limit":"100"})");
  const int64_t all = Add(*m, R"({"domains":["*"],"limit":"100","action":"allow"})");
  struct Case {
    const char* ip;
    const char* host;
    int64_t rule;
  };
  const Case cases[] = {
      {"10.0.0.9", "shop.test", both},       {"10.0.0.9", "SHOP.TEST", both},
      {"10.0.0.9", "other.test", all},       {"10.0.1.9", "shop.test", all},
      {"2001:DB8::1", "x.test", v6},         {"192.0.2.1", "example.com", dom},
      {"192.0.2.1", "a.b.example.com", dom}, {"192.0.2.1", "example.com.", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.host);
    EXPECT_EQ(Hit(*m, c.ip, c.host).RuleID, c.rule);
    EXPECT_EQ(m->PeekAction(FakeRequest(c.ip, c.host)).RuleID, c.rule);
  }
  // Upper- and lower-case IPv6 share a key; IPv4 and IPv4-mapped do not.
  Hit(*m, "2001:db8::1", "x.test");
  EXPECT_EQ(State(*m, fmt::format("rule_{}:2001:db8::1", v6)).CurrCount, 2);
  Hit(*m, "192.0.2.50", "plain.test");
  Hit(*m, "::ffff:192.0.2.50", "plain.test");
  EXPECT_EQ(State(*m, fmt::format("rule_{}:192.0.2.50", all)).CurrCount, 1);
  EXPECT_EQ(State(*m, fmt::format("rule_{}:::ffff:192.0.2.50", all)).CurrCount, 1);
  // The limit-0 rule is logged at every rebuild.
  EXPECT_GE(Count(ErrorLog(),
                  "INFO: l7prot: rule 1 (\"both\") has limit=0, every matching "
                  "request will trigger action: deny"),
            4);
  m->Stop();
}

TEST_F(ManagerTest, EmptyHostInvalidAddressAndWatchdog) {
  auto m = Started();
  Add(*m, R"({"domains":["*"],"limit":"0","action":"deny"})");
  auto r = m->Match(FakeRequest("10.0.0.1", "", "192.0.2.5"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Action, Action::kContinue);
  EXPECT_NE(ErrorLog().find("DEBUG: l7prot: empty host for request from 192.0.2.5/10.0.0.1, "
                            "skipping rate limiting"),
            std::string::npos);
  EXPECT_EQ(stats_.delays_ok.load(), 1) << "measured from the watchdog check on";

  r = m->Match(FakeRequest("not-an-ip", "a.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            R"(invalid IP "not-an-ip": ParseAddr("not-an-ip"): unable to parse IP)");
  EXPECT_EQ(stats_.delays_failed.load(), 1);
  EXPECT_EQ(m->PeekAction(FakeRequest("not-an-ip", "a.test")).Action, Action::kContinue);

  r = m->Match(FakeRequest(std::string(kWatchdogAddress), "a.test"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Action, Action::kContinue);
  EXPECT_EQ(m->limiter().Size(), 0);
  EXPECT_EQ(stats_.delays_ok.load(), 1);
  m->Stop();
}

TEST_F(ManagerTest, DefaultsApplyAndRulesInheritThem) {
  auto m = Started();
  const int64_t id = Add(*m, R"({"ips":["10.0.0.1"]})");
  auto peek = m->PeekAction(FakeRequest("10.0.0.1", "a.test"));
  EXPECT_EQ(peek.Action, Action::kSplash);
  EXPECT_EQ(peek.Timeframe, 1min);
  EXPECT_EQ(peek.RuleID, id);
  ASSERT_TRUE(
      m->SetDefaults(R"({"limit":"1","timeframe":"10s","action":"deny","log_events":false})")
          .has_value());
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").Action, Action::kContinue);
  auto r = Hit(*m, "10.0.0.1", "a.test");
  EXPECT_EQ(r.Action, Action::kDeny) << "the new default limit applies at once";
  EXPECT_EQ(r.Timeframe, 10s);
  // No rule: the defaults decide with rule id 0 under the "default:" key.
  EXPECT_EQ(Hit(*m, "10.0.0.2", "a.test").Action, Action::kContinue);
  r = Hit(*m, "10.0.0.2", "a.test");
  EXPECT_EQ(r.Action, Action::kDeny);
  EXPECT_EQ(r.RuleID, 0);
  EXPECT_EQ(State(*m, "default:10.0.0.2").CurrCount, 2);
  EXPECT_EQ(AccessLog().find("rate limit exceeded"), std::string::npos) << "log events off";
  EXPECT_NE(ErrorLog().find("DEBUG: l7prot: client 10.0.0.2 matched defaults, rate limit "
                            "exceeded -> deny"),
            std::string::npos);
  EXPECT_NE(ErrorLog().find(fmt::format(
                "DEBUG: l7prot: client 10.0.0.1 matched rule {}, rate limit exceeded -> deny", id)),
            std::string::npos);
  m->Stop();
}

TEST_F(ManagerTest, StoredDefaultsFallBackPerField) {
  {
    auto m = Started();
    m->Stop();
  }
  {
    auto s = SqliteStore::Open((dir_ / "data").string()).value();
    ASSERT_TRUE(
        s->SetSetting("defaults",
                      R"({"limit":"abc","timeframe":"5s","action":"deny","log_events":true})")
            .has_value());
  }
  auto m = Make();
  ASSERT_TRUE(m->Start().has_value());
  auto snap = m->CurrentSnapshot();
  EXPECT_EQ(snap->defaults.limit, 300);
  EXPECT_EQ(snap->defaults.timeframe, 1min);
  EXPECT_EQ(snap->defaults.action, Action::kDeny);
  ASSERT_TRUE(m->SetServiceEnabled(true).has_value());
  const std::string log = ErrorLog();
  EXPECT_EQ(
      Count(log, R"(ERROR: l7prot: stored defaults limit "abc": invalid limit value "abc": )"), 2);
  EXPECT_EQ(Count(log, R"(, using the seeded "300")"), 2);
  EXPECT_EQ(
      Count(
          log,
          R"(ERROR: l7prot: stored defaults timeframe "5s": rate window must be at least 10s, got 5s, using the seeded "1m")"),
      2);
  m->Stop();
}

TEST_F(ManagerTest, OverflowAnswersTheTuningAction) {
  Tuning("max_items: 1\nmax_age: 1h\nflush_period: 1m\non_overflow: allow\n");
  auto m = Started();
  const int64_t id = Add(*m, R"({"ips":["10.0.0.0/8"],"limit":"1","action":"deny"})");
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").Action, Action::kContinue);
  auto r = Hit(*m, "10.0.0.2", "a.test");
  EXPECT_EQ(r.Action, Action::kAllow);
  EXPECT_EQ(r.RuleID, id);
  EXPECT_EQ(r.Timeframe, 1min);
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").Action, Action::kDeny) << "a known client counts on";
  EXPECT_EQ(stats_.triggered.load(), 1) << "an overflow is no exceeded limit";
  EXPECT_NE(ErrorLog().find("DEBUG: l7prot: memcache overflow (1 items), returning allow"),
            std::string::npos);
  m->Stop();
}

TEST(Memcache, TuningFileTable) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"max_items: 10k\nmax_age: 2h\nflush_period: 30s\non_overflow: Deny\n", ""},
      {"max_items: 0\nmax_age: 1h\nflush_period: 1s\non_overflow: continue\n", ""},
      {"max_items: \"5\"\nmax_age: 1h\nflush_period: 10m\non_overflow: splash\n", ""},
      {"max_items: 10000\n", "max_age: empty timeframe value"},
      {"max_items: 1e7\nmax_age: 1h\nflush_period: 1m\non_overflow: allow\n",
       R"(max_items: invalid limit value "1e7": strconv.ParseInt: parsing "1e7": invalid syntax)"},
      {"max_items: 1\nmax_age: 1h\nflush_period: 60\non_overflow: allow\n",
       R"(flush_period: invalid timeframe "60": time: missing unit in duration "60")"},
      {"max_items: 1\nmax_age: 1h\nflush_period: 500ms\non_overflow: allow\n",
       "flush_period: flush period must be at least 1s, got 500ms"},
      {"max_items: 1\nmax_age: 1h\nflush_period: 1m\non_overflow: allow\nextra: 1\n",
       "parse yaml: line 5: field extra not found"},
      {"max_items: 1\nmax_items: 2\nmax_age: 1h\nflush_period: 1m\non_overflow: allow\n",
       R"(parse yaml: line 2: mapping key "max_items" already defined at line 1)"},
      {"", "parse yaml: EOF"},
      {"- a\n- b\n", "parse yaml: the document is not a mapping"},
      {"max_items: [1]\n", "parse yaml: line 1: the value of max_items is not a text"},
      {"max_items: 1\nmax_age:\nflush_period: 1m\non_overflow: allow\n",
       "max_age: empty timeframe value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMemcacheFile(c.text);
    if (*c.err == '\0') {
      EXPECT_TRUE(m.has_value()) << m.error().text();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), c.err);
    }
  }
  auto m = ParseMemcacheFile("max_items: 10k\nmax_age: 2h\nflush_period: 30s\non_overflow: Deny\n");
  EXPECT_EQ(m->max_items, 10000);
  EXPECT_EQ(m->max_age, 2h);
  EXPECT_EQ(m->flush_period, 30s);
  EXPECT_EQ(m->on_overflow, Action::kDeny);
}

TEST_F(ManagerTest, TuningFileLines) {
  {
    auto m = Make();
    ASSERT_TRUE(m->Start().has_value());
    EXPECT_EQ(m->memcache().max_items, 10000000);
    m->Stop();
    EXPECT_EQ(Count(ErrorLog(), "DEBUG: l7prot: no memcache tuning file at "), 1);
  }
  Tuning("max_items: 10000\n");
  {
    auto m = Make();
    ASSERT_TRUE(m->Start().has_value());
    EXPECT_EQ(m->memcache().max_items, 10000000) << "never applied in part";
    m->Stop();
    EXPECT_NE(ErrorLog().find(": max_age: empty timeframe value, using built-in defaults"),
              std::string::npos);
  }
  Tuning("max_items: 2m\nmax_age: 90m\nflush_period: 1s\non_overflow: deny\n");
  auto m = Make();
  ASSERT_TRUE(m->Start().has_value());
  m->Stop();
  EXPECT_NE(ErrorLog().find("l7prot_memcache.yml\": max_items=2000000 max_age=1h30m0s "
                            "flush_period=1s on_overflow=deny"),
            std::string::npos);
}

TEST_F(ManagerTest, MissingDirectories) {
  auto m = Make();
  fs::remove_all(dir_ / "cache");
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(m->SetServiceEnabled(true).has_value());
  Add(*m, R"({"ips":["10.0.0.1"],"limit":"0","action":"deny"})");
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").Action, Action::kDeny) << "still limits";
  EXPECT_NE(ErrorLog().find(fmt::format(
                "ERROR: l7prot: failed to open persistent store at \"{}\": open {}/l7prot.db: no "
                "such file or directory, continuing without persistence",
                (dir_ / "cache").string(), (dir_ / "cache").string())),
            std::string::npos)
      << ErrorLog();
  m->Stop();

  fs::remove_all(dir_ / "data");
  auto n = Make();
  auto st = n->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "l7prot: ping sqlite db: unable to open database file: no such file or directory");
  EXPECT_FALSE(n->ListRules().has_value());
}

TEST_F(ManagerTest, RuleThatCannotBeReadIsSkippedButListedAndDeletable) {
  auto m = Started();
  const int64_t bad = Add(*m, R"({"ips":["10.0.0.1"],"limit":"0","action":"deny"})");
  const int64_t good = Add(*m, R"({"ips":["10.0.0.0/8"],"limit":"0","action":"allow"})");
  {
    auto store = SqliteStore::Open((dir_ / "data").string());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->db().Exec("UPDATE rules SET ips = '{' WHERE id = ?", bad).has_value());
  }
  ASSERT_TRUE(m->Rebuild().has_value());
  EXPECT_EQ(Count(ErrorLog(), fmt::format("ERROR: l7prot: skipping rule {}: l7prot: unmarshal "
                                          "pattern list: ",
                                          bad)),
            1);
  auto r = Hit(*m, "10.0.0.1", "a.test");
  EXPECT_EQ(r.RuleID, good);
  EXPECT_EQ(r.Action, Action::kAllow);
  auto rules = m->ListRules();
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_FALSE((*rules)[0].LoadError.empty());
  // Its lists cannot be kept through an edit; given anew, they mend it.
  auto edit = m->UpdateRule(bad, R"({"label":"x"})");
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().text().rfind("l7prot: get rule: l7prot: unmarshal pattern list: ", 0), 0u)
      << edit.error().text();
  ASSERT_TRUE(m->UpdateRule(bad, R"({"ips":["10.0.0.1"],"domains":null})").has_value());
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").RuleID, bad);
  ASSERT_TRUE(m->DeleteRule(bad).has_value());
  EXPECT_EQ(m->ListRules()->size(), 1u);
  m->Stop();
}

TEST_F(ManagerTest, CountersSurviveARestartAndDeletedRulesArePurged) {
  int64_t keep = 0, gone = 0;
  {
    auto m = Started();
    keep = Add(*m, R"({"ips":["10.0.0.1"],"limit":"3"})");
    gone = Add(*m, R"({"ips":["10.0.0.2"],"limit":"3"})");
    for (int i = 0; i < 3; ++i) Hit(*m, "10.0.0.1", "a.test");
    Hit(*m, "10.0.0.2", "a.test");
    Hit(*m, "10.0.0.3", "a.test");
    // A deleted rule keeps its counters until the purge.
    ASSERT_TRUE(m->DeleteRule(gone).has_value());
    EXPECT_EQ(State(*m, fmt::format("rule_{}:10.0.0.2", gone)).CurrCount, 1);
    m->Stop();  // the final flush writes the last hits
  }
  // The next start loads the counters and purges those of the deleted rule at once.
  auto m = Make();
  ASSERT_TRUE(m->Start().has_value());
  EXPECT_NE(ErrorLog().find("INFO: l7prot: loaded 3 rate limit entries from persistent store"),
            std::string::npos);
  EXPECT_NE(ErrorLog().find("INFO: l7prot: purged 1 deprecated rate limit entries"),
            std::string::npos);
  EXPECT_EQ(State(*m, fmt::format("rule_{}:10.0.0.2", gone)).CurrCount, -1);
  EXPECT_EQ(State(*m, "default:10.0.0.3").CurrCount, 1) << "default keys stay";
  EXPECT_EQ(State(*m, fmt::format("rule_{}:10.0.0.1", keep)).CurrCount, 3);
  // The client continues with the counts it had: the fourth hit exceeds.
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").Action, Action::kSplash);
  m->Stop();
}

TEST_F(ManagerTest, FlushWritesChangesAndDropsIdleCounters) {
  auto m = Started();
  Hit(*m, "10.0.0.1", "a.test");
  m->FlushOnce();
  auto saved = m->window_file()->Load().value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, "default:10.0.0.1");
  now_ms_ += 3600 * 1000 + 1;  // idle for longer than max_age (1h)
  m->FlushOnce();
  EXPECT_EQ(m->limiter().Size(), 0);
  EXPECT_TRUE(m->window_file()->Load().value().empty());
  EXPECT_NE(
      ErrorLog().find(
          "INFO: l7prot: cleaned 1 stale entries from persistent store, 0 remaining in cache"),
      std::string::npos);
  // A purge keeps counters of compiled rules and of the defaults only.
  m->limiter().LoadState({{"rule_x:1", {}}, {"rule_7", {}}, {"rule_99:1", {}}, {"default:1", {}}});
  m->PurgeDeprecated();
  EXPECT_EQ(m->limiter().Size(), 1);
  m->Stop();
}

// A write to the window file that fails loses nothing: the changed counters are written, and the
// records of dropped ones deleted, once the file takes writes again; the failure is told once.
TEST_F(ManagerTest, FailedWindowFileWritesAreRetriedAndToldOnce) {
  auto m = Started();
  Hit(*m, "10.0.0.1", "a.test");
  m->FlushOnce();
  ASSERT_EQ(m->window_file()->Load().value().size(), 1u);
  ASSERT_TRUE(m->window_file()->Close().has_value());  // every write fails from here on

  now_ms_ += 1800 * 1000;
  Hit(*m, "10.0.0.2", "a.test");
  m->FlushOnce();
  now_ms_ += 1800 * 1000 + 1;  // 10.0.0.1 has been idle for longer than max_age, 10.0.0.2 not
  m->FlushOnce();
  EXPECT_EQ(State(*m, "default:10.0.0.1").CurrCount, -1);
  EXPECT_EQ(Count(ErrorLog(), "WARNING: l7prot: failed to write persistent store: "), 1)
      << ErrorLog();

  auto fresh = WindowFile::Open((dir_ / "cache").string());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  *m->window_file() = std::move(**fresh);
  m->FlushOnce();
  auto saved = m->window_file()->Load().value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, "default:10.0.0.2");
  EXPECT_EQ(saved[0].second.CurrCount, 1);
  EXPECT_EQ(Count(ErrorLog(), "INFO: l7prot: persistent store takes writes again"), 1);
  m->Stop();
}

// A direct flush while another runs (the flush task's) waits its turn: the window file takes one
// writer at a time, and one flush's clean-up frees keys the other is still writing out.
TEST_F(ManagerTest, FlushesTakeTurns) {
  auto m = Started();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 20; ++i) {
          m->limiter().CheckWithOverflow(fmt::format("default:10.{}.{}.{}", t, round % 256, i), 100,
                                         std::chrono::hours(1), now_ms_.load(), 0);
        }
        now_ms_ += 3600 * 1000 + 1;  // all of it idle for longer than max_age now
        m->FlushOnce();
      }
    });
  }
  for (auto& th : threads) th.join();
  m->FlushOnce();
  EXPECT_EQ(m->limiter().Size(), 0);
  EXPECT_TRUE(m->window_file()->Load().value().empty());
  m->Stop();
}

// The grouped lookup answers what testing every rule in order answers.
TEST(SnapshotIndex, AgreesWithTheRuleByRuleScan) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* hosts[] = {"a.test", "b.a.test", "c.b.a.test", "other.test", "test", "x.io"};
  const char* patterns[] = {"a.test", "*.a.test", ".a.test", "*", "test", ".test", "x.io", "*.io"};
  Snapshot snap;
  CompiledDefaults d;
  for (int i = 1; i <= 300; ++i) {
    Rule r;
    r.ID = i;
    r.Active = true;
    if (pick(3) != 0) {
      std::vector<std::string> ips;
      for (int k = pick(3) + 1; k > 0; --k) {
        if (pick(2)) {
          ips.push_back(fmt::format("10.{}.{}.0/{}", pick(4), pick(256), 8 + pick(25)));
        } else {
          ips.push_back(fmt::format("2001:db8:{:x}::/{}", pick(8), 30 + pick(99)));
        }
      }
      r.IPs = std::move(ips);
    }
    if (!r.IPs || pick(2)) r.Domains = std::vector<std::string>{patterns[pick(8)]};
    snap.rules.push_back(CompileRule(r, d).value());
  }
  snap.BuildIndex();
  int matched = 0;
  for (int n = 0; n < 5000; ++n) {
    const std::string ip = pick(2) ? fmt::format("10.{}.{}.{}", pick(4), pick(256), pick(256))
                                   : fmt::format("2001:db8:{:x}::{:x}", pick(8), pick(65536));
    const Addr addr = ParseAddr(ip).value();
    const std::string_view host = hosts[pick(6)];
    const CompiledRule* want = nullptr;
    for (const auto& r : snap.rules) {
      if (MatchRule(r, addr, host)) {
        want = &r;
        break;
      }
    }
    ASSERT_EQ(snap.FirstMatch(addr, host), want) << ip << " " << host;
    if (want != nullptr && want->ip_match) ++matched;
  }
  EXPECT_GT(matched, 500) << "the address patterns decide often enough to test them";
}

// --- management -------------------------------------------------------------------------------

TEST_F(ManagerTest, PayloadValidationTable) {
  auto m = Started();
  const int64_t id = Add(*m, R"({"ips":["10.0.0.1"]})");
  enum Op { kCreate, kUpdate, kDefaults };
  struct Case {
    Op op;
    std::string payload;
    std::string err;
  };
  const std::string l129(129, 'a');
  std::string l43x3;
  for (int i = 0; i < 43; ++i) l43x3 += "\xE2\x82\xAC";  // 129 bytes
  const Case cases[] = {
      {kCreate, R"({"id":5,"ips":["10.0.0.1"]})",
       R"(field "id" is read-only and cannot be set by the client)"},
      {kCreate, R"({"active":true,"ips":["10.0.0.1"]})", R"(unknown field "active")"},
      {kCreate, R"({"ips":["10.0.0.1"],"zeta":1,"alpha":2})", R"(unknown field "zeta")"},
      {kCreate, "{}", "rule must have at least one of ips or domains"},
      {kCreate, "null", "rule must have at least one of ips or domains"},
      {kCreate, R"({"ips":[],"domains":null})", "rule must have at least one of ips or domains"},
      {kCreate, "[1]", "payload must be a JSON object"},
      {kCreate, "\"x\"", "payload must be a JSON object"},
      {kCreate, "{", "payload must be a JSON object"},
      {kCreate, "{} {}", "payload must be a JSON object"},
      {kCreate, "", "payload must be a JSON object"},
      {kCreate, R"({"label":7,"ips":["10.0.0.1"]})", "label must be a string"},
      {kCreate, R"({"label":")" + l129 + R"(","ips":["10.0.0.1"]})",
       "label must be at most 128 characters"},
      {kCreate, R"({"label":")" + l43x3 + R"(","ips":["10.0.0.1"]})",
       "label must be at most 128 characters"},
      {kCreate, R"({"limit":300,"ips":["10.0.0.1"]})", "limit must be a string"},
      {kCreate, R"({"limit":"-1","ips":["10.0.0.1"]})", "limit must be non-negative, got -1"},
      {kCreate, R"({"timeframe":"5s","ips":["10.0.0.1"]})",
       "rate window must be at least 10s, got 5s"},
      {kCreate, R"({"action":"block","ips":["10.0.0.1"]})",
       R"(invalid action "block": must be one of continue, allow, deny, splash)"},
      {kCreate, R"({"ips":"10.0.0.1"})", "ips must be an array of strings"},
      {kCreate, R"({"ips":[1]})", "ips must be an array of strings"},
      {kCreate, R"({"ips":[" 10.0.0.1"]})",
       R"(invalid IP pattern " 10.0.0.1": invalid IP " 10.0.0.1": ParseAddr(" 10.0.0.1"): unable to parse IP)"},
      {kCreate, R"({"ips":["10.0.0.0/33"]})",
       R"(invalid IP pattern "10.0.0.0/33": invalid CIDR "10.0.0.0/33": netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {kCreate, R"({"domains":["  "]})", "domain pattern must not be empty"},
      {kCreate, R"({"domains":["*."]})",
       R"(invalid domain pattern "*.": no domain after the wildcard)"},
      {kCreate, R"({"domains":["."]})",
       R"(invalid domain pattern ".": no domain after the leading dot)"},
      {kUpdate, "{}", "at least one field must be provided"},
      {kUpdate, "null", "at least one field must be provided"},
      {kUpdate, R"({"id":1})", R"(field "id" is read-only and cannot be set by the client)"},
      {kUpdate, R"({"domain":"x"})", R"(unknown field "domain")"},
      {kUpdate, R"({"active":"yes"})", "active must be a boolean"},
      {kUpdate, R"({"label":)" + std::string("\"") + l129 + "\"}",
       "label must be at most 128 characters"},
      {kUpdate, R"({"limit":"x"})",
       R"(invalid limit value "x": strconv.ParseInt: parsing "x": invalid syntax)"},
      {kUpdate, R"({"ips":null})", "rule must have at least one of ips or domains"},
      {kUpdate, R"({"domains":{"a":1}})", "domains must be an array of strings"},
      {kDefaults, "{}", "limit is required (value is missing in payload)"},
      {kDefaults, "null", "limit is required (value is missing in payload)"},
      {kDefaults, R"({"id":1})", R"(unknown field "id")"},
      {kDefaults, R"({"limit":300,"timeframe":"1m","action":"deny","log_events":true})",
       "limit must be a string"},
      {kDefaults, R"({"limit":"","timeframe":"1m","action":"deny","log_events":true})",
       "limit: empty limit value"},
      {kDefaults, R"({"limit":null,"timeframe":"1m","action":"deny","log_events":true})",
       "limit: empty limit value"},
      {kDefaults, R"({"limit":"1","action":"deny","log_events":true})",
       "timeframe is required (value is missing in payload)"},
      {kDefaults, R"({"limit":"1","timeframe":"13h","action":"deny","log_events":true})",
       "timeframe: rate window must be at most 12h0m0s, got 13h0m0s"},
      {kDefaults, R"({"limit":"1","timeframe":"1m","action":"x","log_events":true})",
       R"(action: invalid action "x": must be one of continue, allow, deny, splash)"},
      {kDefaults, R"({"limit":"1","timeframe":"1m","action":"deny"})",
       "log_events is required (value is missing in payload)"},
      {kDefaults, R"({"limit":"1","timeframe":"1m","action":"deny","log_events":null})",
       "log_events is required (value is missing in payload)"},
      {kDefaults, R"({"limit":"1","timeframe":"1m","action":"deny","log_events":"true"})",
       "log_events must be a boolean"},
  };
  const auto before_rules = m->ListRules().value();
  const std::string before_defaults = DefaultsJson(m->Defaults().value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Status st;
    if (c.op == kCreate) {
      auto r = m->CreateRule(c.payload);
      if (!r) st = Fail(r.error());
    } else if (c.op == kUpdate) {
      auto r = m->UpdateRule(id, c.payload);
      if (!r) st = Fail(r.error());
    } else {
      auto r = m->SetDefaults(c.payload);
      if (!r) st = Fail(r.error());
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.err);
  }
  // Nothing was stored.
  const auto after_rules = m->ListRules().value();
  ASSERT_EQ(after_rules.size(), before_rules.size());
  EXPECT_EQ(after_rules[0].IPs, before_rules[0].IPs);
  EXPECT_EQ(DefaultsJson(m->Defaults().value()), before_defaults);
  // Accepted edges: a 128-byte label; "*" alone; null lists beside a given one.
  EXPECT_TRUE(
      m->CreateRule(R"({"label":")" + std::string(128, 'a') + R"(","ips":["::1"]})").has_value());
  auto star = m->CreateRule(R"({"ips":null,"domains":["*"]})");
  ASSERT_TRUE(star.has_value());
  EXPECT_FALSE(star->IPs.has_value());
  auto empty_list = m->CreateRule(R"({"ips":[],"domains":["a.test"]})");
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_TRUE(empty_list->IPs.has_value() && empty_list->IPs->empty()) << "echoed as sent";
  m->Stop();
}

TEST_F(ManagerTest, UpdatesMergeAndKeepCounters) {
  auto m = Started();
  const int64_t id = Add(*m, R"({"label":"x","ips":["10.0.0.1"],"limit":"5","action":"deny"})");
  Hit(*m, "10.0.0.1", "a.test");
  EXPECT_EQ(m->UpdateRule(99, R"({"label":"y"})").error().text(), "rule 99 not found");
  EXPECT_TRUE(m->DeleteRule(99).has_value());

  auto r = m->UpdateRule(id, R"({"limit":"","domains":["a.test"],"label":null})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Limit, "");
  EXPECT_EQ(r->Label, "");
  EXPECT_EQ(r->Action, "deny");
  EXPECT_EQ(r->Domains, std::vector<std::string>{"a.test"});
  EXPECT_EQ(m->CurrentSnapshot()->rules[0].limit, 300) << "inherits the default limit";
  Hit(*m, "10.0.0.1", "a.test");
  EXPECT_EQ(State(*m, fmt::format("rule_{}:10.0.0.1", id)).CurrCount, 2) << "same key";

  // Emptying the scope is refused and changes nothing.
  EXPECT_EQ(m->UpdateRule(id, R"({"ips":null,"domains":[]})").error().text(),
            "rule must have at least one of ips or domains");
  EXPECT_EQ(m->GetRule(id).value().first.IPs, std::vector<std::string>{"10.0.0.1"});

  r = m->UpdateRule(id, R"({"active":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Active) << "null counts as false";
  EXPECT_TRUE(m->CurrentSnapshot()->rules.empty());
  EXPECT_EQ(Hit(*m, "10.0.0.1", "a.test").RuleID, 0);
  m->Stop();
}

TEST_F(ManagerTest, ConcurrentMatchingDuringWrites) {
  auto m = Started();
  Add(*m, R"({"ips":["10.0.0.0/8"],"limit":"1000000"})");
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!done.load()) {
        auto r = m->Match(FakeRequest(fmt::format("10.0.{}.{}", t, i++ % 200), "a.test"));
        if (!r || r->RuleID == 0) ++errors;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(m->CreateRule(fmt::format(R"({{"ips":["192.0.2.{}"]}})", i)).has_value());
  }
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  m->Stop();
}

}  // namespace
}  // namespace vigil::l7prot
