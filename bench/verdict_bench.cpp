// IP verdicts against real ipsets (in a private network namespace), pooled ipset tests, YAML
// stage rules and the small helpers on the verdict path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/netlink/ipset.h"
#include "internal/stat/stat.h"
#include "internal/ual/ual.h"
#include "internal/verdict/cookie.h"
#include "internal/verdict/ip_tree.h"
#include "internal/verdict/verdict.h"
#include "internal/wldomains/wldomains.h"
#include "internal/wraps/wrapped_request.h"
#include "internal/yamlrules/yamlrules.h"
#include "pkg/conn_agent/conn_agent.h"
#include "pkg/ipaddr/ipaddr.h"
#include "tests/support/netns.h"

namespace vigil {
namespace {

using e2e::Sh;

// The lambda initialises a static, so the sets are made once per process, even when several
// benchmark threads arrive together, and the result is kept: a failed set-up is not tried again.
// Outside a private network namespace it returns false before any ipset command runs, and the
// benchmarks that depend on it skip themselves.
bool SetsReady() {
  static const bool ready = [] {
    if (!e2e::kInNetns) return false;
    bool ok = Sh("ipset -exist create kvq.ipv4.graylist hash:ip") &&
              Sh("ipset -exist create kvq.ipv4.splash hash:ip") &&
              Sh("ipset -exist create kvq.ipv4.captcha.sync list:set") &&
              Sh("ipset -exist create kvq.ipv4.black hash:ip") &&
              Sh("ipset -exist create kvq.ipv4.white hash:ip") &&
              Sh("ipset -exist create kvq.ipv4.drop.sync list:set");
    // A list:set takes only sets that already exist, so each of captcha-0 to captcha-3 is created
    // before it is added. No address is put into any set here, so the lookups measured later are
    // misses.
    for (int i = 0; ok && i < 4; ++i) {
      const std::string n = "kvq.ipv4.captcha-" + std::to_string(i);
      ok = Sh("ipset -exist create " + n + " hash:ip") &&
           Sh("ipset -exist add kvq.ipv4.captcha.sync " + n);
    }
    // All 50 country sets are made whatever a benchmark asks for; Service(50) names exactly c0 to
    // c49, so a larger count there needs a larger one here.
    for (int i = 0; ok && i < 50; ++i) {
      ok = Sh("ipset -exist create kvq.country-c" + std::to_string(i) + " hash:net");
    }
    return ok && Sh("ipset -exist add kvq.ipv4.drop.sync kvq.ipv4.black");
  }();
  return ready;
}

verdict::Config BenchConfig() {
  verdict::Config c;
  c.WhiteListIPSet = {"kvq.ipv4.white"};
  c.WhitelistStaticIpSet = {"kvq.ipv4.whitelist.static"};
  c.RemoteProxylistIpSet = {"kvq.ipv4.remoteproxy"};
  c.IgnorelistIpSet = {"kvq.ipv4.ignorelist"};
  c.BlacklistLocalIpSet = {"kvq.ipv4.blacklist.local"};
  c.BlacklistIpSet = {"list://kvq.ipv4.drop.sync"};
  c.GraylistIpSet = {"list://kvq.ipv4.captcha.sync", "kvq.ipv4.graylist"};
  c.SplashIpSet = {"kvq.ipv4.splash"};
  c.NumberOfWorkers = 16;
  c.QueryBatchWaitTimeoutMs = 1000;
  return c;
}

// The iptables reader is replaced by one that makes up the rules, so the number of denied
// countries is set by the argument and not by the host: 2 gives kvq.country-c0 and kvq.country-c1,
// both DROP, and IPv6 gets an empty map. The result is null when the service cannot be created.
std::shared_ptr<verdict::Service> Service(int countries) {
  verdict::Dependencies d;
  verdict::RuleReaders r;
  r.iptables = [countries](bool ipv6) -> Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> m;
    if (!ipv6) {
      for (int i = 0; i < countries; ++i) m["kvq.country-c" + std::to_string(i)] = "DROP";
    }
    return m;
  };
  d.readers = r;
  auto s = verdict::NewServiceWith(BenchConfig(), d);
  return s ? *s : nullptr;
}

msgmodsec::RequestPhase Request(bool proxied) {
  msgmodsec::RequestPhase p;
  p.client_address = proxied ? "10.0.0.1" : "203.0.113.5";
  p.real_ip = "203.0.113.5";
  p.server_port = 443;
  p.scheme = "https";
  p.method = "GET";
  p.unparsed_uri = "/index.php?page=1";
  p.headers = {{"Host", "shop.example.com"}, {"User-Agent", "Mozilla/5.0"}};
  return p;
}

// One service per argument set, shared by the benchmark's threads and kept until exit.
std::shared_ptr<verdict::Service> SharedService(bool proxied, int countries) {
  static std::mutex mu;
  static std::map<std::pair<bool, int>, std::shared_ptr<verdict::Service>> services;
  std::lock_guard lk(mu);
  // The first use of a key inserts a null pointer, and the lock is held while the service is
  // built, so the other threads wait and then share it. If building fails the entry stays null and
  // the next call tries again. The key includes `proxied` although the configuration does not
  // depend on it, which keeps direct and proxied runs on separate services.
  auto& s = services[{proxied, countries}];
  if (!s && SetsReady()) {
    stat::Stop();
    s = Service(countries);
  }
  return s;
}

// The first argument chooses a proxied client, the second the number of denied country sets: {1,
// 50} is a proxied client with c0 to c49 denied. Obtaining the service and the request comes
// before the loop and is not timed.
void BM_GetVerdict(benchmark::State& state) {
  const bool proxied = state.range(0) != 0;
  auto svc = SharedService(proxied, static_cast<int>(state.range(1)));
  if (!svc) {
    state.SkipWithError("needs ipsets in a private network namespace (run as root)");
    return;
  }
  const auto req = Request(proxied);
  // The request view is built per request, as the pipeline does before it asks for a verdict.
  for (auto _ : state) {
    const wraps::WrappedRequestInfo view(req);
    benchmark::DoNotOptimize(svc->GetVerdict(view, {}));
  }
}
// Direct unlisted client: the gray (with a cached list:set) and splash groups only.
BENCHMARK(BM_GetVerdict)->Args({0, 0})->Threads(1)->Threads(8)->UseRealTime();
// Proxied client: every group, with 0 and 50 denied country sets.
BENCHMARK(BM_GetVerdict)->Args({1, 0})->Args({1, 50})->Threads(1)->Threads(8)->UseRealTime();

// The static keeps ownership; callers get a borrowed pointer that stays valid until exit, or null
// when the sets or the client could not be made.
netlink::Client* SharedClient() {
  static std::mutex mu;
  static std::unique_ptr<netlink::Client> client;
  std::lock_guard lk(mu);
  if (!client && SetsReady()) {
    netlink::Config c;
    // The largest run, with 64 threads, has four times as many callers as there are workers.
    c.Workers = 16;
    c.TimesToLive = 100;
    auto r = netlink::NewClientWithFactory(c, netlink::NewNetlinkRequester);
    if (r) client = std::move(*r);
  }
  return client.get();
}

void BM_PooledIpsetTest(benchmark::State& state) {
  auto* client = SharedClient();
  if (client == nullptr) {
    state.SkipWithError("needs ipsets in a private network namespace (run as root)");
    return;
  }
  const auto ip = ipaddr::ParseIp("203.0.113.5");
  for (auto _ : state) {
    // The deadline is taken anew in each iteration, because a single one set before the loop would
    // pass during a run longer than a second.
    benchmark::DoNotOptimize(client->Test("kvq.ipv4.graylist", ip->Wire(),
                                          netlink::Clock::now() + std::chrono::seconds(1)));
  }
}
BENCHMARK(BM_PooledIpsetTest)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// An IP-category query of 100 addresses (fresh socket per test); time per query.
void BM_MatchIP100(benchmark::State& state) {
  auto svc = SharedService(false, 0);
  if (!svc) {
    state.SkipWithError("needs ipsets in a private network namespace (run as root)");
    return;
  }
  std::vector<std::string> ips;
  for (int i = 0; i < 100; ++i) ips.push_back("203.0.113." + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(svc->MatchIP(ips, true, 0));
}
BENCHMARK(BM_MatchIP100)->Unit(benchmark::kMillisecond);

// Queueing one unified access log line: never waits for the socket.
void BM_UalWrite(benchmark::State& state) {
  conn_agent::Options o;
  // The high limit leaves room for everything a run queues, and with no socket at the path and an
  // hour of initial backoff, reconnecting should hardly disturb the timing.
  o.queue_size = 1 << 30;
  o.remote_addr = "/nonexistent/ual.sock";
  o.initial_backoff = std::chrono::hours(1);
  auto agent = conn_agent::NewConnAgent(o);
  agent->Run();
  // The logger is given a raw pointer to the agent. It is declared after the agent and so
  // destroyed before it.
  auto logger = ual::Ual::NewWith("ualog", agent.get(), "bench-host",
                                  [] { return std::chrono::system_clock::now(); });
  for (auto _ : state) benchmark::DoNotOptimize(logger->Log("203.0.113.5", "blacklisted"));
  agent->Stop();
}
BENCHMARK(BM_UalWrite);

// Writes ten rules to a per-process directory, loads them and deletes the directory again, so
// evaluation works on what Reload has read. With `regexes`, r0 to r4 match the URI by expression
// and r5 to r9 by prefix and method; without it all ten use prefix and method.
std::shared_ptr<yamlrules::Engine> YamlEngine(bool regexes) {
  const std::string dir = "/tmp/vigil-yaml-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::ofstream f(dir + "/rules.yaml");
  f << "rules:\n";
  for (int i = 0; i < 10; ++i) {
    f << "  - name: r" << i << "\n    stage: {verdict: skip}\n    conditions:\n";
    if (regexes && i < 5) {
      f << "      uri: {matches: \"^/api/v" << i << "/[a-z]+/[0-9]{4,}$\"}\n";
    } else {
      f << "      uri: {starts: /nomatch" << i << "}\n      method: POST\n";
    }
  }
  // Closing flushes the buffered text; Reload could otherwise read an incomplete file.
  f.close();
  auto e = yamlrules::NewEngine(dir);
  e->Reload();
  std::filesystem::remove_all(dir);
  return e;
}

void BM_YamlEvaluate(benchmark::State& state) {
  stat::Stop();
  auto e = YamlEngine(state.range(0) != 0);
  msgmodsec::RequestPhase req = Request(false);
  // A URI of 200 characters (6 + 190 + 4) that starts with neither /api nor /nomatch, so no rule
  // matches and none can end the evaluation early.
  req.unparsed_uri = "/shop/" + std::string(190, 'a') + "?x=1";
  for (auto _ : state) benchmark::DoNotOptimize(e->Evaluate(req));
}
BENCHMARK(BM_YamlEvaluate)->Arg(0)->Arg(1);

void BM_WhitelistedIn(benchmark::State& state) {
  const std::string path = "/tmp/vigil-wld-bench-" + std::to_string(getpid());
  {
    std::ofstream f(path);
    // Gives 2000 entries, one plain and one wildcard per step. The host looked up below lies two
    // labels under zone999.test, the last entry written.
    for (int i = 0; i < 1000; ++i) f << "site" << i << ".example 1\n*.zone" << i << ".test 1\n";
  }
  (void)wldomains::UpdateList(path);
  std::filesystem::remove(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wldomains::In("https://www.shop.zone999.test/cart?x=1"));
  }
}
BENCHMARK(BM_WhitelistedIn);

void BM_PrefixTreeLookup(benchmark::State& state) {
  verdict::IpTree t;
  for (int i = 0; i < 256; ++i) (void)t.Add("10." + std::to_string(i) + ".0.0/16", "cloudflare");
  for (auto _ : state) benchmark::DoNotOptimize(t.Contains("10.200.3.4", "cloudflare"));
}
BENCHMARK(BM_PrefixTreeLookup);

void BM_UntrustedCookie(benchmark::State& state) {
  for (auto _ : state) {
    // All arguments are constants, so every iteration does the same work.
    benchmark::DoNotOptimize(verdict::UntrustedCookie("203.0.113.5", "Mozilla/5.0", "key",
                                                      "shop.example.com", 3600, true, 1700000000));
  }
}
BENCHMARK(BM_UntrustedCookie);

}  // namespace
}  // namespace vigil
