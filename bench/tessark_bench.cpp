// Engine benchmarks: building the public rule set, phase evaluation of N rx rules over a typical
// GET as N grows, and whole transactions per second with the public rule set on one thread and on
// every hardware thread.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/bench_support.h"
#include "pkg/regex/regex.h"
#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

// Counts heap allocations so that the per-transaction figure can be reported.
std::atomic<uint64_t> g_allocations{0};

// Kept out of line: inlined into callers, GCC pairs malloc with the sized delete and warns.
[[gnu::noinline]] void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::string Crs() {
  const char* root = getenv("VIGIL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/../shared/crs";
}

tessark::Config CrsConfig() {
  tessark::RegisterStandardLibrary();
  return tessark::Config()
      .WithDirectives("SecRuleEngine On\nSecRequestBodyAccess On")
      .WithDirectivesFromFile(Crs() + "/crs-setup.conf.example")
      .WithDirectivesFromFile(Crs() + "/rules/*.conf");
}

// A typical GET: 10 headers, 3 query arguments.
void TypicalGet(tessark::Transaction& tx) {
  tx.ProcessConnection("203.0.113.7", 51234, "198.51.100.2", 443);
  tx.ProcessURI("/catalog/item.php?id=1234&color=blue&page=2", "GET", "HTTP/1.1");
  tx.SetServerName("shop.example.com");
  static const std::pair<const char*, const char*> kHeaders[] = {
      {"Host", "shop.example.com"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Connection", "keep-alive"},
      {"Referer", "https://shop.example.com/catalog/"},
      {"Cookie", "session=abcdef0123456789; theme=dark"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Cache-Control", "max-age=0"},
  };
  for (auto [k, v] : kHeaders) tx.AddRequestHeader(k, v);
  tx.ProcessRequestHeaders();
  tx.ProcessRequestBody();
  tx.AddResponseHeader("Content-Type", "text/html");
  tx.ProcessResponseHeaders(200, "HTTP/1.1");
  tx.ProcessResponseBody();
  tx.ProcessLogging();
}

void BM_BuildPublicRuleSet(benchmark::State& state) {
  if (access((Crs() + "/rules").c_str(), R_OK) != 0) {
    state.SkipWithError("../shared/crs is not available");
    return;
  }
  size_t rules = 0, regexes = 0;
  for (auto _ : state) {
    auto waf = tessark::NewWAF(CrsConfig());
    if (!waf) {
      state.SkipWithError(waf.error().text().c_str());
      return;
    }
    rules = (*waf)->rules.Count();
    regexes = vigil::regex::Regex::CacheSize();
  }
  state.counters["rules"] = static_cast<double>(rules);
  // Distinct compiled expressions after deduplication.
  state.counters["regexes"] = static_cast<double>(regexes);
}
BENCHMARK(BM_BuildPublicRuleSet)->Unit(benchmark::kMillisecond)->Iterations(3);

// Phase evaluation of N rx rules (no match) over a typical GET, each rule on headers and args.
void BM_PhaseEvalRxRules(benchmark::State& state) {
  tessark::RegisterStandardLibrary();
  std::string rules = "SecRuleEngine On\n";
  for (int i = 0; i < state.range(0); ++i) {
    rules += "SecRule REQUEST_HEADERS|ARGS|REQUEST_URI \"@rx (?i)attack" + std::to_string(i) +
             "[a-z]+\\d\" \"id:" + std::to_string(1000 + i) + ",phase:1,deny,t:lowercase\"\n";
  }
  auto waf = tessark::NewWAF(tessark::Config().WithDirectives(rules));
  if (!waf) {
    state.SkipWithError(waf.error().text().c_str());
    return;
  }
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto tx = (*waf)->NewTransaction();
    TypicalGet(*tx);
    benchmark::DoNotOptimize(tx->IsInterrupted());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_tx"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PhaseEvalRxRules)->Arg(0)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// Whole no-match GET transactions through the public rule set; one instance shared by threads.
std::shared_ptr<tessark::WAF>& SharedWAF() {
  static std::shared_ptr<tessark::WAF> waf = [] {
    auto w = tessark::NewWAF(CrsConfig());
    return w ? *w : nullptr;
  }();
  return waf;
}

void BM_PublicRuleSetGet(benchmark::State& state) {
  auto waf = SharedWAF();
  if (!waf) {
    state.SkipWithError("public rule set not available");
    return;
  }
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto tx = waf->NewTransaction();
    TypicalGet(*tx);
    benchmark::DoNotOptimize(tx->IsInterrupted());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.threads() == 1) {
    state.counters["allocs_per_tx"] = static_cast<double>(g_allocations.load() - before) /
                                      static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_PublicRuleSetGet)
    ->Apply(vigil_bench::OneAndAllThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
