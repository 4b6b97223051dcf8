// One supervisor pass as the main loop runs it on every reload, over the in-memory fakes (unit
// manager, commands, file system), so that the supervisor's own work is measured: detection,
// snippet checks, unit decisions. The unit manager is never called on the request path; a real
// pass adds the web server's configuration test and the bus calls it makes.
#include <benchmark/benchmark.h>

#include "internal/logging/logging.h"
#include "internal/supervisor/runner.h"
#include "internal/supervisor/testing/fakes.h"

namespace {

using namespace vigil::supervisor;
using namespace vigil::supervisor::fakes;

// A proxyswap host in nginx mode whose snippets are in place: each pass pre-tests nginx, finds
// nothing to write and changes nothing.
Host SteadyNginx() {
  Host h;
  h.WithNginx();
  h.fs->files[kState] = "on";
  h.systemd->existing.insert("nginx.service");
  h.systemd->active.insert("nginx");
  h.systemd->pids["nginx"] = 4242;
  h.fs->files["/proc/4242/maps"] =
      std::string(4000, 'x') +
      "/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.24.0.so\n";
  return h;
}

// A cPanel host whose Apache runs the connector and whose proxy unit is reloaded every pass.
Host SteadyApache() {
  Host h;
  h.WithApache();
  h.WithCpanel();
  h.WithApacheSources();
  h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
  h.systemd->active = {"apache2", "kelvara-edgeveil"};
  return h;
}

void RunPasses(benchmark::State& state, Host h) {
  vigil::logging::LogSetLevel("error");
  auto& r = h.Start();
  if (!r.ManageUnits(nullptr)) state.SkipWithError("first pass failed");
  int changes = 0;
  for (auto _ : state) {
    auto st = r.ManageUnits([&changes] { ++changes; });
    benchmark::DoNotOptimize(st);
  }
  if (changes != 0) state.SkipWithError("a steady pass reported a change");
}

void BM_SupervisorPassNginx(benchmark::State& state) { RunPasses(state, SteadyNginx()); }
BENCHMARK(BM_SupervisorPassNginx);

void BM_SupervisorPassApache(benchmark::State& state) { RunPasses(state, SteadyApache()); }
BENCHMARK(BM_SupervisorPassApache);

void BM_SupervisorStatusNginx(benchmark::State& state) {
  vigil::logging::LogSetLevel("error");
  Host h = SteadyNginx();
  auto& r = h.Start();
  (void)r.ManageUnits(nullptr);
  for (auto _ : state) {
    auto info = r.GetStatus();
    if (!info || !info->module.loaded) state.SkipWithError("module not seen loaded");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_SupervisorStatusNginx);

void BM_SupervisorIsTessarkMode(benchmark::State& state) {
  vigil::logging::LogSetLevel("error");
  Host h = SteadyApache();
  auto& r = h.Start();
  for (auto _ : state) benchmark::DoNotOptimize(r.IsTessarkMode());
}
BENCHMARK(BM_SupervisorIsTessarkMode);

}  // namespace
