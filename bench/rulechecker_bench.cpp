// The request service's round trip over the WAF socket with the public rule set loaded: a typical
// GET and a 4 KiB form POST, each answered by the rule engine and followed by its log phase, as a
// connector module sends them. Needs ../shared/crs (run from the repository root).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/file_watch/file_watch.h"
#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rule_filters.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/modsecurity/testing/fake_rule.h"
#include "internal/msgmodsec/message.h"
#include "internal/server/server.h"
#include "internal/stat/stat.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"

namespace {

using namespace vigil;
namespace fs = std::filesystem;

// Measures request checking with the public rule set in three ways: full exchanges over a Unix
// socket with an in-process server, the rule checker called directly against that socket path in
// CPU time, and the per-request rule filters alone. The server is started once by Shared() and
// used by all clients; it also writes the main.conf that the direct measurement loads.
// Configuration, sockets and filter files share one temporary directory named after the process
// id. Requests come from Typical(), and a request that is not allowed stops or skips the
// measurement, since its path would be a different one.
fs::path TempDir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("vigil-rulechecker-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

msgmodsec::RequestPhase Typical(bool post) {
  msgmodsec::RequestPhase r;
  r.id = "YzM0ZjRhZTEtNjc0ZC00";
  r.server_name = "shop.example.com";
  r.client_address = "203.0.113.77";
  r.client_port = 51234;
  r.server_address = "10.1.2.3";
  r.server_port = 80;
  r.http_version = "HTTP/1.1";
  r.method = post ? "POST" : "GET";
  r.unparsed_uri = "/index.php?route=product/product&product_id=42&sort=p.price&order=ASC";
  r.scheme = "http";
  // Host has to stay first: FilteredRequest() replaces headers[0] to change the site.
  r.headers = {
      {"Host", "shop.example.com"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate"},
      {"Connection", "keep-alive"},
      {"Cookie", "OCSESSID=0123456789abcdef0123456789; currency=EUR; language=en-gb"},
      {"Referer", "https://shop.example.com/index.php?route=common/home"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Cache-Control", "max-age=0"}};
  r.body = "";
  if (post) {
    std::string body = "name=Ann+Example&email=ann%40example.com&enquiry=";
    while (body.size() < 4096)
      body += "Hello+there%2C+I+would+like+to+know+more+about+the+product.+";
    // The loop overshoots, so the body is cut to 4096 bytes before Content-Length is taken from
    // it; the header and the body then agree.
    body.resize(4096);
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.headers.push_back({"Content-Length", std::to_string(body.size())});
    r.body = body;
  }
  r.uri = "/index.php";
  r.filename = "/var/www/shop/index.php";
  return r;
}

// One type byte, then the payload length in four bytes, highest first. A payload of 4660 bytes
// (0x1234) gives the length bytes 00 00 12 34. The braces build the string from single characters,
// so zero bytes are kept.
std::string Frame(uint8_t type, const std::string& payload) {
  std::string f{static_cast<char>(type), static_cast<char>(payload.size() >> 24),
                static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                static_cast<char>(payload.size())};
  return f + payload;
}

// A stream socket may accept part of the data, so the rest is sent from the offset reached. A
// write that returns zero or less ends the exchange as failed.
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One module exchange: request frame, answer, and the log frame of a passed request.
bool Exchange(const std::string& path, const std::string& request, const std::string& log) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  bool ok = WriteAll(fd, request);
  char buf[4096];
  // Four bytes are needed until the header is in; then the total is known and the loop continues
  // to that point.
  size_t have = 0, need = 4;
  while (ok && have < need) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0)
      ok = false;
    else
      have += static_cast<size_t>(n);
    if (have >= 4 && need == 4) {
      // The body length is in header bytes 2 and 3: values 1 and 4 mean 260, so 264 bytes in all.
      // The casts keep bytes from 0x80 up from turning negative. An answer that does not fit in
      // buf leaves the next read no room; it returns 0 and the exchange fails.
      need = 4 + ((size_t{static_cast<unsigned char>(buf[2])} << 8) |
                  static_cast<unsigned char>(buf[3]));
    }
  }
  msgmodsec::Response r;
  // The order of the conditions matters: the buffer is parsed only after a complete read, and the
  // log frame goes out only after an ALLOW answer.
  ok = ok && r.Unmarshal(std::string_view(buf + 4, need - 4)).has_value() &&
       r.action == msgmodsec::Action::ALLOW && WriteAll(fd, log);
  close(fd);
  return ok;
}

// The server and watcher are held here to keep them alive for the whole process. A non-empty error
// means that the socket must not be used; callers check it first.
struct Daemon {
  std::string socket;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<file_watch::IFileWatcher> watcher;
  std::string error;
};

// The static initializer runs once even when eight benchmark threads arrive together; the others
// wait for it. A failed start is remembered too, so each later benchmark is skipped with the same
// message.
Daemon& Shared() {
  static Daemon d = [] {
    Daemon d;
    const fs::path crs = fs::path("../shared/crs");
    // Tested before fs::canonical, which throws when the path does not exist.
    if (!fs::exists(crs / "crs-setup.conf.example")) {
      d.error = "../shared/crs is absent: run from the repository root";
      return d;
    }
    const std::string root = fs::canonical(crs).string();
    const fs::path main = TempDir() / "main.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server reads it. The set-up file is included ahead of the rules, which use the variables
    // it sets, and body access is on so that the POST body is inspected.
    std::ofstream(main) << fmt::format(
        "Include {0}/crs-setup.conf.example\nSecRuleEngine On\nSecRequestBodyAccess On\n"
        "Include {0}/rules/*.conf\n",
        root);
    stat::Stop();
    // Nothing in this function creates the two JSON files; Filters() writes to the same paths.
    modsecurity::Config mc{main.string(), (TempDir() / "app.json").string(),
                           (TempDir() / "ids.json").string()};
    d.watcher = file_watch::NewFileWatcher();
    server::Config config;
    config.SocketPath = (TempDir() / "waf.sock").string();
    config.IpListSockPath = (TempDir() / "list.sock").string();
    config.TessarkMode = true;
    config.PackageVersion = "1.46.0";
    verdict::Config vc;
    vc.StaticAssetsPath = VIGIL_STATIC_DIR;  // the challenge templates
    auto verdict = verdict::NewService(vc, nullptr);
    if (!verdict) std::abort();
    d.srv = server::NewServer(config, *verdict, modsecurity::NewRulesChecker(mc, d.watcher),
                              nullptr, l7prot::New(), uam::NewServer());
    if (!d.srv->Start()) {
      d.error = "the request server did not start";
      return d;
    }
    // Set only after a successful start.
    d.socket = config.SocketPath;
    return d;
  }();
  return d;
}

void RoundTrip(benchmark::State& state, bool post) {
  Daemon& d = Shared();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string request = Frame(0, Typical(post).Marshal());
  msgmodsec::LogPhase log;
  // The log phase carries the id of the request it belongs to.
  log.id = Typical(post).id;
  log.server_status_code = 200;
  log.http_version = "HTTP/1.1";
  log.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "2048"}};
  log.body = std::string(2048, 'x');
  const std::string log_frame = Frame(1, log.Marshal());
  // An untimed trial run, which starts no measurement if the rules would block the request. It
  // also takes the cost of the first exchange out of the timing.
  if (!Exchange(d.socket, request, log_frame)) {
    state.SkipWithError("the rule set did not pass the clean request");
    return;
  }
  for (auto _ : state) {
    if (!Exchange(d.socket, request, log_frame)) {
      state.SkipWithError("exchange failed");
      // The loop has to be left once an error is reported, as the benchmark library requires.
      break;
    }
  }
}

void BM_RuleSetRoundTripGet(benchmark::State& state) { RoundTrip(state, false); }
void BM_RuleSetRoundTripPost4KiB(benchmark::State& state) { RoundTrip(state, true); }
// Wall time is used because most of the work happens on the server's threads, which the client's
// own CPU time does not include.
BENCHMARK(BM_RuleSetRoundTripGet)->UseRealTime();
BENCHMARK(BM_RuleSetRoundTripGet)->UseRealTime()->Threads(8);
BENCHMARK(BM_RuleSetRoundTripPost4KiB)->UseRealTime();
BENCHMARK(BM_RuleSetRoundTripPost4KiB)->UseRealTime()->Threads(8);

// Counts the calling thread alone, so both readings of a difference must be taken on the same
// thread. 2 s and 500000000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Covers all threads of the process, including those that have ended, so the clients' share can be
// subtracted after they are joined.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the daemon adds to the rule engine, in CPU per checked GET: the same request and log
// phase run (a) through the rule checker directly, on as many threads as there are clients,
// and (b) through the WAF socket of the in-process request server, where the server's share is
// the process's CPU less the clients' own. Counters: engine_us and daemon_us per request, and
// their ratio.
void BM_DaemonCpuPerGet(benchmark::State& state) {
  // Needed for the engine-only run as well, because Shared() writes the main.conf used below.
  Daemon& d = Shared();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  // 0: both; 1: the engine alone; 2: the socket alone; 3: neither (for counting the instructions
  // of one side with callgrind or perf stat, less the set-up).
  const int phases = static_cast<int>(state.range(1));
  // Requests per client (fewer for a run under callgrind).
  const int kEach = static_cast<int>(state.range(2));
  const auto req = Typical(false);
  msgmodsec::LogPhase log;
  log.id = req.id;
  log.server_status_code = 200;
  log.http_version = "HTTP/1.1";
  log.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "2048"}};
  log.body = std::string(2048, 'x');
  const std::string request = Frame(0, req.Marshal());
  const std::string log_frame = Frame(1, log.Marshal());

  const fs::path main = TempDir() / "main.conf";
  modsecurity::Config mc{main.string(), (TempDir() / "app.json").string(),
                         (TempDir() / "ids.json").string()};
  auto watcher = file_watch::NewFileWatcher();
  auto checker = modsecurity::NewRulesChecker(mc, watcher);
  // A second checker, separate from the server's, loads the same configuration. It has to be
  // initialized before the first transaction is made.
  if (auto st = checker->Init("1.46.0"); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  const modsecurity::Peer peer{true, getuid(), getgid(), getpid(), {}};

  // Starts the clients, lets each repeat the body kEach times, and returns the sum of their CPU
  // seconds. Each thread reads its own clock inside the thread, and the total is read after the
  // joins, when all have added their part.
  auto run = [&](auto body) {
    std::atomic<double> client_cpu{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        const double start = ThreadCpuSeconds();
        for (int i = 0; i < kEach; ++i) body();
        client_cpu.fetch_add(ThreadCpuSeconds() - start);
      });
    }
    for (auto& t : threads) t.join();
    return client_cpu.load();
  };
  double engine_us = 0, daemon_us = 0;
  // Bit 2 of phases switches the engine part off and bit 1 the socket part. So 0 runs both, 1
  // leaves the engine, 2 leaves the socket and 3 neither.
  for (auto _ : state) {
    // The engine alone: the calls the server makes for one request, nothing around them.
    const double engine_cpu = (phases & 2) != 0 ? 0 : run([&] {
      auto tx = checker->NewTransactionWithID(req.id);
      auto answer = checker->ProcessRequest(req, tx.get(), peer);
      // Anything but ALLOW aborts, as a blocked request would cost a different amount and spoil
      // the comparison.
      if (!answer || !*answer || (*answer)->action != msgmodsec::Action::ALLOW) std::abort();
      (void)checker->ProcessLog(log, tx.get());
      tx->Close();
    });
    // CPU seconds become microseconds per request: 1.2 s over 4 clients with 2000 requests each is
    // 150.
    engine_us = engine_cpu * 1e6 / (clients * kEach);
    // Through the socket.
    const double before = ProcessCpuSeconds();
    const double client_cpu = (phases & 1) != 0 ? 0 : run([&] {
      if (!Exchange(d.socket, request, log_frame)) std::abort();
    });
    // The process total contains the clients, so their own time is taken off and the rest is
    // charged to the daemon. The first reading is taken after the engine part, which is therefore
    // not counted here.
    daemon_us = (ProcessCpuSeconds() - before - client_cpu) * 1e6 / (clients * kEach);
  }
  state.counters["engine_us"] = engine_us;
  state.counters["daemon_us"] = daemon_us;
  // Meaningful only when both parts ran, that is with phases 0.
  state.counters["ratio"] = daemon_us / engine_us;
}
// Arguments are clients, phases and requests per client; {4, 0, 2000} sends 8000 requests through
// each part. One iteration is enough, since the repeats are inside it.
BENCHMARK(BM_DaemonCpuPerGet)
    ->Args({1, 0, 2000})
    ->Args({4, 0, 2000})
    ->Args({1, 1, 200})
    ->Args({1, 2, 200})
    ->Args({1, 3, 200})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Both filter files loaded with a few hundred entries each, the request under a listed path.
modsecurity::AppRuleFilterConfig& Filters() {
  static modsecurity::AppRuleFilterConfig* cfg = [] {
    auto* c = new modsecurity::AppRuleFilterConfig();
    std::string app = "[", ids = "[";
    for (int i = 0; i < 300; ++i) {
      // Doubled braces stand for literal ones in the format string, and the comma comes before
      // every entry but the first. Entry 7 lists /home/u7/public_html/wp-admin.
      app += fmt::format(
          R"({}{{"path":"/home/u{}/public_html/wp-admin","enabled_tags":["wordpress","attack-sqli"]}})",
          i ? "," : "", i);
      ids += fmt::format(R"({}{{"domain":"site{}.example","disabled_ids":[920350,942100,{}]}})",
                         i ? "," : "", i, 1000 + i);
    }
    // Each stream is closed at the end of its statement, so the loaders below read finished files.
    std::ofstream(TempDir() / "app.json") << app << "]";
    std::ofstream(TempDir() / "ids.json") << ids << "]";
    const std::string a = (TempDir() / "app.json").string(), d = (TempDir() / "ids.json").string();
    c->Set(a, modsecurity::LoadEnabledTagsRuleFilter(a));
    c->Set(d, modsecurity::LoadDisabledIdsRuleFilter(d));
    return c;
  }();
  return *cfg;
}

// Matches entry 7 of both files: the file name lies below u7's listed path, and the host is
// site7.example with a port added that the listed domain lacks.
msgmodsec::RequestPhase FilteredRequest() {
  auto r = Typical(false);
  r.uri = "/wp-admin/post.php";
  r.filename = "/home/u7/public_html/wp-admin/post.php";
  r.headers[0].value = "site7.example:443";
  return r;
}

void BM_RuleFilterFill(benchmark::State& state) {
  auto& cfg = Filters();
  const auto req = FilteredRequest();
  for (auto _ : state) benchmark::DoNotOptimize(cfg.Fill(req));
}
BENCHMARK(BM_RuleFilterFill);

void BM_RuleFilterShouldIgnore(benchmark::State& state) {
  // Filled once outside the loop, so only the decision for one rule is timed. Id 942100 is in the
  // disabled list of site7.example, and the attack-sqli tag is among u7's enabled tags.
  const auto filter = Filters().Fill(FilteredRequest());
  const vigil::modsecurity::testing::FakeRule rule(
      942100, {"application-multi", "language-multi", "platform-multi", "attack-sqli",
               "paranoia-level/1", "OWASP_CRS"});
  for (auto _ : state) benchmark::DoNotOptimize(filter->ShouldIgnore(rule));
}
BENCHMARK(BM_RuleFilterShouldIgnore);

}  // namespace
