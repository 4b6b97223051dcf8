// The rate limiter on the request path: one Match per request with 1, 100 and 10,000 rules, on
// one domain (every rule is tried) and across domains (the host finds its rule), on 1 and 8
// threads; the worst request latency while a flush runs; the flush of 100,000 changed windows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/l7prot/manager.h"
#include "internal/logging/logging.h"
#include "internal/stat/stat.h"

namespace {

namespace fs = std::filesystem;
using vigil::l7prot::ManagerImpl;
using vigil::l7prot::ManagerOptions;
using vigil::l7prot::Rule;
using vigil::l7prot::SqliteStore;

class BenchRequest final : public vigil::wraps::WrappedRequest {
 public:
  BenchRequest(std::string ip, std::string host) : ip_(std::move(ip)), host_(std::move(host)) {}
  std::string_view GetHeaderValue(std::string_view) const override { return {}; }
  std::string_view GetHost() const override { return host_; }
  std::string_view GetIp() const override { return ip_; }
  std::string_view GetRealIp() const override { return ip_; }
  int32_t GetServerPort() const override { return 80; }
  std::string_view GetUa() const override { return {}; }
  std::string_view GetUid() const override { return {}; }
  std::string_view GetUnparsedUri() const override { return "/"; }
  std::string_view GetUri() const override { return "/"; }
  std::string_view GetUrl() const override { return "/"; }
  bool IsLegacyMode() const override { return false; }

 private:
  std::string ip_, host_;
};

fs::path BenchDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / fmt::format("vigil-l7bench-{}-{}", getpid(), name);
  fs::remove_all(d);
  fs::create_directories(d / "data");
  fs::create_directories(d / "cache");
  return d;
}

void Quiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)vigil::logging::LogInitialize("error", true, "", "");
    vigil::stat::Stop();  // a collector that drops every report
  });
}

// A started manager whose store holds `rules` rules: on one domain (`across` false: every rule
// names bench.test and a network no client is in) or one domain each (d<i>.test).
std::shared_ptr<ManagerImpl> Build(int rules, bool across) {
  Quiet();
  const fs::path dir = BenchDir(fmt::format("{}-{}", rules, across));
  {
    auto store = SqliteStore::Open((dir / "data").string()).value();
    (void)store->SetServiceEnabled(true);
    (void)store->SetDefaults({"1000000000", "1h", "deny", false});
    auto tx = store->db().Begin().value();
    for (int i = 0; i < rules; ++i) {
      Rule r;
      r.Active = true;
      r.Limit = "1000000000";
      if (across) {
        r.Domains = std::vector<std::string>{fmt::format("d{}.test", i)};
      } else {
        r.IPs = std::vector<std::string>{fmt::format("10.{}.{}.0/24", i / 256, i % 256)};
        r.Domains = std::vector<std::string>{"bench.test"};
      }
      (void)tx.Exec(
          "INSERT INTO rules (active, label, rate_limit, timeframe, action, ips, domains) "
          "VALUES (1, '', ?, '', '', ?, ?)",
          r.Limit,
          r.IPs ? std::optional<std::string>(fmt::format("[\"{}\"]", (*r.IPs)[0])) : std::nullopt,
          fmt::format("[\"{}\"]", (*r.Domains)[0]));
    }
    (void)tx.Commit();
  }
  ManagerOptions o;
  o.data_dir = (dir / "data").string();
  o.window_dir = (dir / "cache").string();
  // The flush task's own flushes stay out of the measurements (they would take turns with the
  // ones the benchmarks run), and the cap leaves room above the ten million counters.
  o.memcache_path = (dir / "tuning.yml").string();
  std::ofstream(o.memcache_path)
      << "max_items: 20000000\nmax_age: 1h\nflush_period: 10m\non_overflow: continue\n";
  // The directory (its window file holds up to a gigabyte) goes with the manager.
  std::shared_ptr<ManagerImpl> m(new ManagerImpl(o), [dir](ManagerImpl* p) {
    delete p;
    fs::remove_all(dir);
  });
  if (!m->Start() || m->memcache().flush_period != std::chrono::minutes(10)) return nullptr;
  return m;
}

std::shared_ptr<ManagerImpl> Cached(int rules, bool across) {
  Quiet();  // first, so that logging outlives the cached managers
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::shared_ptr<ManagerImpl>> cache;
  std::lock_guard lock(mu);
  auto& m = cache[{rules, across}];
  if (!m) m = Build(rules, across);
  return m;
}

// Arguments: rule count, across domains (0/1). Each thread sends from 1000 clients of its own.
void BM_L7Match(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  const bool across = state.range(1) != 0;
  auto m = Cached(rules, across);
  if (!m) {
    state.SkipWithError("manager did not start");
    return;
  }
  std::vector<BenchRequest> reqs;
  for (int i = 0; i < 1000; ++i) {
    reqs.emplace_back(fmt::format("192.{}.{}.{}", state.thread_index(), i / 250, i % 250),
                      across ? fmt::format("d{}.test", (i * 7919) % rules) : "bench.test");
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = m->Match(reqs[i]);
    benchmark::DoNotOptimize(r);
    if (++i == reqs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_L7Match)
    ->ArgsProduct({{1, 100, 10000}, {0, 1}})
    ->ArgNames({"rules", "across"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// IPv6 clients (their address text is rebuilt per request), 100 rules across domains.
void BM_L7MatchIPv6(benchmark::State& state) {
  auto m = Cached(100, true);
  if (!m) {
    state.SkipWithError("manager did not start");
    return;
  }
  std::vector<BenchRequest> reqs;
  for (int i = 0; i < 1000; ++i) {
    reqs.emplace_back(fmt::format("2001:DB8:{:x}::{:x}", state.thread_index(), i),
                      fmt::format("d{}.test", i % 100));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->Match(reqs[i]));
    if (++i == reqs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_L7MatchIPv6)->Threads(1)->Threads(8)->UseRealTime();

// One flush (clean-up scan and write of the changed windows) of `range(0)` counters, all changed;
// the time of the whole flush, window-file transaction included.
void BM_L7Flush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto m = Build(1, false);
  if (!m) {
    state.SkipWithError("manager did not start");
    return;
  }
  const auto window = std::chrono::hours(1);
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t now = m->limiter().NowMs();
    for (int i = 0; i < n; ++i) {
      m->limiter().CheckWithOverflow(
          fmt::format("default:10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), 100, window, now,
          0);
    }
    state.ResumeTiming();
    m->FlushOnce();
  }
  state.SetItemsProcessed(state.iterations() * n);
  m->Stop();
}
BENCHMARK(BM_L7Flush)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Eight request threads keep matching while one flush of `range(0)` counters runs (half changed,
// half idle and dropped by the clean-up). The worst single Match during the flush is reported
// beside the worst during an equally long stretch without a flush just before it, so that what
// the machine's scheduler adds shows apart from any wait behind the flush. A Match during which
// its thread went to sleep (a voluntary context switch: a lock it had to wait for) is also
// counted apart: the worst of those is the longest any request waited behind the flush, however
// busy the machine.
void BM_L7WorstMatchDuringFlush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto m = Build(100, true);
  if (!m) {
    state.SkipWithError("manager did not start");
    return;
  }
  auto& rl = m->limiter();
  const int64_t clock = rl.NowMs();
  rl.SetClock([clock] { return clock; });
  double worst_quiet_ms = 0, worst_flush_ms = 0, flush_ms = 0;
  double worst_blocked_quiet_ms = 0, worst_blocked_flush_ms = 0, blocked_quiet = 0,
         blocked_flush = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto window = std::chrono::minutes(10);
    for (int i = 0; i < n; ++i) {
      // Idle ones lie two hours back and go in the clean-up; the rest are changed.
      const int64_t at = i % 2 ? clock - 2 * 3600 * 1000 : clock;
      rl.CheckWithOverflow(fmt::format("default:10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255),
                           100, window, at, 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};  // 0 warm-up, 1 quiet, 2 flush
    std::atomic<int64_t> worst_ns[3] = {0, 0, 0};
    std::atomic<int64_t> worst_blocked_ns[3] = {0, 0, 0};
    std::atomic<int64_t> blocked[3] = {0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::vector<BenchRequest> reqs;
        for (int i = 0; i < 256; ++i) {
          reqs.emplace_back(fmt::format("172.16.{}.{}", t, i), fmt::format("d{}.test", i % 100));
        }
        int64_t local[3] = {0, 0, 0}, local_blocked[3] = {0, 0, 0}, nblocked[3] = {0, 0, 0};
        rusage before{}, after{};
        for (size_t i = 0; !stop.load(std::memory_order_relaxed); i = (i + 1) % reqs.size()) {
          const int p = phase.load(std::memory_order_relaxed);
          getrusage(RUSAGE_THREAD, &before);
          const auto s = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(m->Match(reqs[i]));
          const int64_t took = (std::chrono::steady_clock::now() - s).count();
          getrusage(RUSAGE_THREAD, &after);
          local[p] = std::max(local[p], took);
          if (after.ru_nvcsw != before.ru_nvcsw) {
            local_blocked[p] = std::max(local_blocked[p], took);
            ++nblocked[p];
          }
        }
        auto raise = [](std::atomic<int64_t>& worst, int64_t v) {
          int64_t seen = worst.load();
          while (v > seen && !worst.compare_exchange_weak(seen, v)) {
          }
        };
        for (int p = 0; p < 3; ++p) {
          raise(worst_ns[p], local[p]);
          raise(worst_blocked_ns[p], local_blocked[p]);
          blocked[p].fetch_add(nblocked[p]);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up
    // A quiet stretch as long as a flush of this size takes (measured once beforehand on an
    // idle machine: about two seconds per million counters).
    phase = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * n / 1000));
    phase = 2;
    state.ResumeTiming();
    const auto s = std::chrono::steady_clock::now();
    m->FlushOnce();
    flush_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
    state.PauseTiming();
    stop = true;
    for (auto& th : threads) th.join();
    worst_quiet_ms = std::max(worst_quiet_ms, static_cast<double>(worst_ns[1].load()) / 1e6);
    worst_flush_ms = std::max(worst_flush_ms, static_cast<double>(worst_ns[2].load()) / 1e6);
    worst_blocked_quiet_ms =
        std::max(worst_blocked_quiet_ms, static_cast<double>(worst_blocked_ns[1].load()) / 1e6);
    worst_blocked_flush_ms =
        std::max(worst_blocked_flush_ms, static_cast<double>(worst_blocked_ns[2].load()) / 1e6);
    blocked_quiet = static_cast<double>(blocked[1].load());
    blocked_flush = static_cast<double>(blocked[2].load());
    state.ResumeTiming();
  }
  state.counters["flush_ms"] = flush_ms;
  state.counters["worst_match_quiet_ms"] = worst_quiet_ms;
  state.counters["worst_match_flush_ms"] = worst_flush_ms;
  state.counters["blocked_quiet"] = blocked_quiet;
  state.counters["blocked_flush"] = blocked_flush;
  state.counters["worst_blocked_quiet_ms"] = worst_blocked_quiet_ms;
  state.counters["worst_blocked_flush_ms"] = worst_blocked_flush_ms;
  m->Stop();
}
BENCHMARK(BM_L7WorstMatchDuringFlush)
    ->Arg(1000000)
    ->Arg(10000000)  // the default cap (about 2 GB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
