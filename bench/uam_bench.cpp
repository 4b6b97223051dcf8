// The attack-mode check as the request gate makes it (the switch, then the domain's rules matched,
// both from the in-memory snapshot of the real SQLite store), with 0, 10, 1000 and 2000 active
// rules, on 1 and 8 threads; and one API create+delete round trip over the service's socket,
// which writes the store and rebuilds the snapshot.
//
// Layouts: "spread" puts the rules on many domains (four per domain, the checked one included);
// "one domain" puts them all on the checked domain. The checked request matches no rule, so
// every rule of its domain is tested.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"
#include "internal/uam/server.h"
#include "internal/uam/store.h"
#include "internal/uamclient/uamclient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fixture {
  fs::path dir;
  std::shared_ptr<vigil::uam::Server> server;
  std::string socket;
};

fs::path BaseDir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / fmt::format("vigil-uam-bench-{}", getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    (void)vigil::logging::LogInitialize("error", false, (d / "access.log").string(),
                                        (d / "errors.log").string());
    vigil::stat::Stop();
    return d;
  }();
  return dir;
}

// One running service per (rules, layout), filled once and kept for the process.
Fixture& Get(int rules, bool one_domain) {
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::unique_ptr<Fixture>> fixtures;
  std::lock_guard lock(mu);
  auto& f = fixtures[{rules, one_domain}];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->dir = BaseDir() / fmt::format("r{}-{}", rules, one_domain ? "one" : "spread");
  fs::create_directories(f->dir / "data");
  {
    auto store = vigil::uam::OpenStore((f->dir / "data").string());
    if (!store) std::abort();
    (void)(*store)->SetSettings(vigil::uam::Settings{true});
    for (int i = 0; i < rules; ++i) {
      vigil::uam::Rule r;
      r.Owner = i % 3 == 0 ? "admin" : "user";
      r.Active = true;
      r.Domain = one_domain ? "site.test" : fmt::format("site{}.test", i / 4);
      if (i / 4 == 0) r.Domain = "site.test";
      r.CookieTtl = "1h";
      r.Label = fmt::format("rule {}", i);
      r.Paths = std::make_shared<const vigil::uam::PathMatchers>(vigil::uam::PathMatchers{
          "include", {{"/wp-login.php", "prefix"}, {"^action=(login|register)", "query_regex"}}});
      if (!(*store)->CreateRule(r)) std::abort();
    }
    (void)(*store)->Close();
  }
  f->socket = (f->dir / "uam.sock").string();
  vigil::uam::ServerOptions o;
  o.flush_every = 1h;
  f->server = vigil::uam::NewWithOptions(f->socket, (f->dir / "data").string(), o);
  if (!f->server->Start()) std::abort();
  return *f;
}

void BM_UamCheck(benchmark::State& state) {
  auto& f = Get(static_cast<int>(state.range(0)), state.range(1) != 0);
  const std::vector<std::string> targets{"/index.php?page=2&sort=asc"};
  for (auto _ : state) {
    if (f.server->IsEnabled()) {
      auto m = f.server->MatchRequest("site.test", targets);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UamCheck)
    ->ArgNames({"rules", "one_domain"})
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({2000, 0})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_UamApiCreateDelete(benchmark::State& state) {
  auto& f = Get(10, false);
  const vigil::uamclient::Client client(f.socket);
  for (auto _ : state) {
    auto rule = client.CreateRule(R"({"domain":"bench.test","cookie_ttl":"1h"})");
    if (!rule || !client.DeleteRule(rule->ID)) {
      state.SkipWithError("API call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UamApiCreateDelete)->UseRealTime();

}  // namespace
