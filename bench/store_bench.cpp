// The persistent-collection store: Sum on disjoint keys per thread and on one hot key, one
// clean-up round over a million records, and the worst request latency while clean-ups run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/modsecurity/persistence_store.h"

namespace {

using vigil::modsecurity::InMemoryPersistenceEngine;

InMemoryPersistenceEngine& Store() {
  static auto* store = new InMemoryPersistenceEngine({.start_cleanup = false});
  return *store;
}

void BM_StoreSumDisjoint(benchmark::State& state) {
  const std::string key = fmt::format("10.0.0.{}", state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(Store().Sum("IP", key, "hits", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSumDisjoint)->Threads(1)->Threads(8)->UseRealTime();

void BM_StoreSumHotKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Store().Sum("GLOBAL", "", "hits", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSumHotKey)->Threads(1)->Threads(8)->UseRealTime();

constexpr int kRecords = 1000000;

// A million records, every odd one with a 10-second lifetime, so that at 2000 half are expired.
void Fill(InMemoryPersistenceEngine& store) {
  for (int i = 0; i < kRecords; ++i) {
    (void)store.Set("IP", std::to_string(i), "timeout", i % 2 ? "10" : "100000");
  }
}

// One clean-up round over a million records, half of them expired.
void BM_StoreSweep1M(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    int64_t now = 1000;
    auto store = std::make_unique<InMemoryPersistenceEngine>(InMemoryPersistenceEngine::Options{
        .clock = [&now] { return now; }, .start_cleanup = false});
    Fill(*store);
    now = 2000;
    state.ResumeTiming();
    store->Sweep(now);
    state.PauseTiming();
    if (store->RecordCount() != kRecords / 2) state.SkipWithError("wrong record count");
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreSweep1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Request threads doing Sum on live records while a clean-up round runs over a million records
// (half expired): the worst and the 99.9th-percentile single-call latency seen during the round,
// in microseconds (on a busy machine the worst is mostly the scheduler's doing).
void BM_StoreSumDuringSweep(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<int64_t> all_ns;
  for (auto _ : state) {
    int64_t now = 1000;
    InMemoryPersistenceEngine store({.clock = [&now] { return now; }, .start_cleanup = false});
    Fill(store);
    now = 2000;
    std::atomic<bool> sweeping{true};
    std::vector<std::vector<int64_t>> samples(threads);
    std::vector<std::jthread> requests;
    for (int t = 0; t < threads; ++t) {
      requests.emplace_back([&, t] {
        std::vector<int64_t>& out = samples[t];
        out.reserve(size_t{1} << 22);
        // Live records only (even numbers), spread over the table.
        for (int i = t * 2; sweeping.load(std::memory_order_relaxed);
             i = (i + 7919 * 2) % kRecords) {
          const std::string key = std::to_string(i);
          const auto start = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(store.Sum("IP", key, "hits", 1));
          out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
        }
      });
    }
    store.Sweep(now);
    sweeping = false;
    requests.clear();
    for (const auto& v : samples) all_ns.insert(all_ns.end(), v.begin(), v.end());
  }
  if (all_ns.empty()) return;
  std::sort(all_ns.begin(), all_ns.end());
  state.counters["worst_us"] = static_cast<double>(all_ns.back()) / 1000.0;
  state.counters["p999_us"] = static_cast<double>(all_ns[all_ns.size() * 999 / 1000]) / 1000.0;
}
BENCHMARK(BM_StoreSumDuringSweep)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
