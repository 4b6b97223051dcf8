// Cost of one statistics record on the request path: the free function (an atomic load of the
// installed collector and one atomic addition) from one thread and from several at once.
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/stat/collector.h"
#include "internal/stat/stat.h"

namespace {

using namespace std::chrono_literals;

void InstallOnce() {
  static const bool installed = [] {
    vigil::stat::Config cfg;
    cfg.StatSendUrl = "http://127.0.0.1:1/unused";
    cfg.TokenPath = "/nonexistent";
    cfg.StatSendInterval = 86400;  // no send during the run
    return vigil::stat::Init(cfg).has_value();
  }();
  if (!installed) std::abort();
}

void BM_StatRecordDelay(benchmark::State& state) {
  InstallOnce();
  int64_t ms = 0;
  for (auto _ : state) {
    vigil::stat::SetNetworkDelay(std::chrono::milliseconds(ms), true);
    ms = (ms + 337) % 2500;  // spread over every bucket, overflow included
  }
}
BENCHMARK(BM_StatRecordDelay)->Threads(1)->Threads(4)->Threads(8);

void BM_StatCountTrigger(benchmark::State& state) {
  InstallOnce();
  for (auto _ : state) vigil::stat::AddL7ProtTriggered();
}
BENCHMARK(BM_StatCountTrigger)->Threads(1)->Threads(8);

// The histogram alone, without the installed-collector indirection.
void BM_StatHistogramRecord(benchmark::State& state) {
  vigil::stat::MetricCounter h({100, 500, 1000, 2000});
  int64_t ms = 0;
  for (auto _ : state) {
    h.Record(std::chrono::milliseconds(ms), true);
    ms = (ms + 337) % 2500;
  }
}
BENCHMARK(BM_StatHistogramRecord);

}  // namespace
