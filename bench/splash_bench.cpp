// The challenge component on the request path: the page (URL parse, token hash, placeholder
// filling of the project's template), the cookie check, and the small critical sections that
// captcha requests pass through (flood history, notifier queue).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/cnotifier/cnotifier.h"
#include "internal/dos_processor/captcha_defender/captcha_defender.h"
#include "internal/splash/splash.h"

namespace vigil::splash {
namespace {

// Times the challenge component through one shared, initialised instance that Component() builds
// on first use, so set-up cost stays outside the timed loops. The page and cookie benchmarks feed
// it the request from Request(), wrapped in a view, from one thread and from eight. The last two
// benchmarks leave the component aside and time the flood history and the notifier call. A failed
// set-up aborts the process, so no figures come from a half-working component.
Settings BenchSettings() {
  Settings s;
  s.check_path = "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1";
  s.trusted_key = "0123456789abcdef0123456789abcdef";
  s.untrusted_key = "fedcba9876543210fedcba9876543210";
  s.static_assets_path = VIGIL_STATIC_DIR;
  s.use_cookie_domain = true;
  s.default_cookie_ttl = 3600;
  return s;
}

// Leaves real_ip and the Cookie header unset; the benchmarks that need them add them to their own
// copy before wrapping it.
msgmodsec::RequestPhase Request() {
  msgmodsec::RequestPhase r;
  r.client_address = "203.0.113.7";
  r.scheme = "https";
  r.server_port = 443;
  r.request_host = "www.example.com";
  r.unparsed_uri = "/wp-login.php?redirect_to=%2Fwp-admin%2F&reauth=1";
  r.headers = {{"Host", "www.example.com"},
               {"User-Agent",
                "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/120.0 Safari/537.36"},
               {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
               {"Accept-Language", "de-DE,de;q=0.9,en;q=0.8"}};
  r.body = "";
  return r;
}

Splash& Component() {
  // Initialisation of a function-level static runs once even when eight benchmark threads arrive
  // together. The object is never deleted, so no destructor runs at exit.
  static Splash* s = [] {
    auto* c = new Splash();
    if (!c->Init(BenchSettings())) std::abort();
    return c;
  }();
  return *s;
}

void BM_ChallengePage(benchmark::State& state) {
  auto& c = Component();
  const auto req = Request();
  const wraps::WrappedRequestInfo view(req);
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = c.Process(view, false, 0, false);
    bytes = res.response.data.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChallengePage)->Threads(1)->Threads(8)->UseRealTime();

// The page while another thread re-initialises the component without pause (a reload storm).
void BM_ChallengePageDuringInit(benchmark::State& state) {
  auto& c = Component();
  std::atomic<bool> stop{false};
  std::thread init;
  // One thread starts the re-initialising loop; in the other seven, init stays empty, which the
  // joinable() test below relies on.
  if (state.thread_index() == 0) {
    init = std::thread([&] {
      while (!stop.load()) (void)c.Init(BenchSettings());
    });
  }
  const auto req = Request();
  const wraps::WrappedRequestInfo view(req);
  for (auto _ : state) benchmark::DoNotOptimize(c.Process(view, false, 0, false));
  if (init.joinable()) {
    // The flag must be set before join(), or the loop would never end. The join must come before
    // this function returns, because the lambda refers to stop and destroying a joinable
    // std::thread terminates the process.
    stop = true;
    init.join();
  }
}
BENCHMARK(BM_ChallengePageDuringInit)->Threads(8)->UseRealTime();

void BM_CheckCookie(benchmark::State& state) {
  auto& c = Component();
  auto req = Request();
  const wraps::WrappedRequestInfo probe(req);
  const std::string cookie = c.CreateCookie(probe, true, 3600);
  // Keeps what a browser would send back: the text before the first ';', without the attributes.
  // Another cookie goes in front, so the check has to find its own among several.
  req.headers.push_back({"Cookie", "_ga=GA1.2.3; " + cookie.substr(0, cookie.find(';'))});
  const wraps::WrappedRequestInfo view(req);
  // Proves that the cookie is accepted, so the loop can't silently time the rejection path.
  if (c.CheckCookie(view) == splash::CookieKind::kNone) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(c.CheckCookie(view));
}
BENCHMARK(BM_CheckCookie)->Threads(1)->Threads(8)->UseRealTime();

void BM_FloodHistoryUpdate(benchmark::State& state) {
  static auto storage = std::make_shared<captcha_defender::EventStorage>();
  captcha_defender::Config cfg;
  // Far above the roughly 60 requests that one window can hold.
  cfg.MaxCount = 1 << 30;
  cfg.TimeFrame = 60;
  // One second per request, so that each client's window holds its last 60 requests.
  int64_t now = 1700000000;
  // The clock lambda holds a reference to now, so now is declared before d and outlives it. Each
  // thread has its own clock and defender, while the storage is shared.
  auto d = captcha_defender::NewCaptchaDefenderWith(
      cfg, storage, [](const std::string&, std::string_view) -> Status { return {}; },
      [&now] { return ++now; });
  auto req = Request();
  req.real_ip = "198.51.100." + std::to_string(state.thread_index());
  const wraps::WrappedRequestInfo view(req);
  for (auto _ : state) benchmark::DoNotOptimize(d->IsAttack(view));
  // The function may be run again with more iterations, and its clock then restarts at the same
  // second; leftover events would lie ahead of it.
  storage->Delete(req.real_ip);
}
BENCHMARK(BM_FloodHistoryUpdate)->Threads(1)->Threads(8)->UseRealTime();

void BM_AddCaptchaEvent(benchmark::State& state) {
  const std::string ip = "198.51.100.7";
  for (auto _ : state) cnotifier::AddCaptchaEvent(ip, "REQUESTED");
}
BENCHMARK(BM_AddCaptchaEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vigil::splash
