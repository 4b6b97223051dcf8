// Request service costs: decoding a typical request, and one ENGINE_OFF exchange over the Unix
// socket next to a bare echo server (accept thread plus worker pool).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/msgmodsec/message.h"
#include "internal/pipeline/applicability.h"
#include "internal/pipeline/pipeline.h"
#include "internal/protocol/frames.h"
#include "internal/server/server.h"
#include "internal/server/worker_pool.h"
#include "internal/stat/stat.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"
#include "internal/yamlrules/yamlrules.h"

namespace {

using namespace vigil;

// Splits the cost of one request into parts that can be compared: message encoding and decoding,
// the verdict pipeline called directly, the test of whether the engine applies, and a whole socket
// exchange. The exchange is run against the real server and against a minimal listener with a
// worker pool, using the same client code and the same frame, so the difference is the service's
// own work. TypicalRequest() supplies the request for these. The last benchmark measures peak
// memory instead of time. A failed set-up or exchange aborts the process.
msgmodsec::RequestPhase TypicalRequest() {
  msgmodsec::RequestPhase r;
  r.id = "YzM0ZjRhZTEtNjc0ZC00";
  r.server_name = "shop.example.com";
  r.client_address = "203.0.113.77";
  r.client_port = 51234;
  r.server_address = "10.1.2.3";
  r.server_port = 80;
  r.http_version = "HTTP/1.1";
  r.method = "POST";
  r.unparsed_uri = "/index.php?route=checkout/cart&product_id=42";
  r.scheme = "http";
  r.real_ip = "203.0.113.77";
  const char* names[] = {"Host",
                         "User-Agent",
                         "Accept",
                         "Accept-Language",
                         "Accept-Encoding",
                         "Connection",
                         "Cookie",
                         "Referer",
                         "Content-Type",
                         "Content-Length",
                         "Origin",
                         "Cache-Control",
                         "Upgrade-Insecure-Requests",
                         "Sec-Fetch-Mode",
                         "X-Forwarded-For"};
  for (const char* n : names) {
    // The values are filler that repeats the header's name, for Content-Length too; they give the
    // decoder 15 headers of realistic size, not realistic content.
    r.headers.push_back({n, std::string(n) + ": a value of typical length, about forty bytes"});
  }
  r.body = "quantity=1&product_id=42&option%5B12%5D=blue";
  r.uri = "/index.php";
  r.filename = "/var/www/shop/index.php";
  r.location_name = "\\.php$";
  r.location_is_re = true;
  r.request_host = "shop.example.com";
  return r;
}

void BM_DecodeRequestPhase(benchmark::State& state) {
  const std::string bytes = TypicalRequest().Marshal();
  for (auto _ : state) {
    // A new object for each iteration, so decoding starts from empty fields; creating and
    // destroying it is part of the measured time.
    msgmodsec::RequestPhase r;
    auto st = r.Unmarshal(bytes);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRequestPhase);

void BM_EncodeResponse(benchmark::State& state) {
  msgmodsec::Response r;
  r.id = "YzM0ZjRhZTEtNjc0ZC00";
  r.action = msgmodsec::Action::ENGINE_OFF;
  for (auto _ : state) benchmark::DoNotOptimize(r.Marshal());
}
BENCHMARK(BM_EncodeResponse);

// Type byte 0, then the payload length in four bytes, highest first. A payload of 700 bytes
// (0x02BC) would have the length bytes 00 00 02 BC.
std::string Frame() {
  const std::string payload = TypicalRequest().Marshal();
  std::string f{0, static_cast<char>(payload.size() >> 24), static_cast<char>(payload.size() >> 16),
                static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  return f + payload;
}

// The caller owns the returned descriptor and has to close it.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// What a module does for one request: connect, send the frame, read the answer, close.
void OneExchange(const std::string& path, const std::string& frame) {
  const int fd = Connect(path);
  // The socket is blocking and the frame is sent in one call; a short write aborts instead of
  // being continued.
  if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  char buf[4096];
  size_t have = 0;
  // The first read may bring less than the header or part of the body as well, so the count
  // carries over into the second loop.
  while (have < 4) {
    const ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) std::abort();
    have += static_cast<size_t>(n);
  }
  // The body length is taken from header bytes 2 and 3; the casts stop values from 0x80 up from
  // becoming negative. Header and body together have to fit in buf, otherwise read is left with no
  // room, returns 0 and the run aborts.
  const size_t len =
      (size_t{static_cast<unsigned char>(buf[2])} << 8) | static_cast<unsigned char>(buf[3]);
  while (have < 4 + len) {
    const ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) std::abort();
    have += static_cast<size_t>(n);
  }
  close(fd);
}

// The directory is named after the process id, so parallel runs do not share sockets. Creating it
// again is harmless, and each benchmark uses its own file names in it.
std::string TempPath(const char* name) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vigil-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

void BM_EngineOffExchange(benchmark::State& state) {
  stat::Stop();  // a collector that records nothing
  server::Config config;
  config.SocketPath = TempPath("waf.sock");
  config.IpListSockPath = TempPath("list.sock");
  verdict::Config vc;
  vc.StaticAssetsPath = VIGIL_STATIC_DIR;  // the challenge templates
  auto verdict = verdict::NewService(vc, nullptr);
  if (!verdict) std::abort();
  // The rule checker gets an empty configuration and no watcher, so no rule set is named for this
  // exchange.
  auto srv = server::NewServer(config, *verdict, modsecurity::NewRulesChecker({}, nullptr), nullptr,
                               l7prot::New(), uam::NewServer());
  if (!srv->Start()) std::abort();
  const std::string frame = Frame();
  for (auto _ : state) OneExchange(config.SocketPath, frame);
  // The library may call this function several times while it looks for an iteration count, so
  // each call starts a server and stops it again.
  srv->Stop();
}
// Wall time, because the server's threads do part of the work while the client waits.
BENCHMARK(BM_EngineOffExchange)->UseRealTime();

// The verdict pipeline alone, without sockets, for the exchange above: the per-request cost
// outside the rule engine (request view, applicability, the two gates, stage rules).
void BM_PipelineJudgeEngineOff(benchmark::State& state) {
  stat::Stop();  // a collector that records nothing
  verdict::Config vc;
  vc.StaticAssetsPath = VIGIL_STATIC_DIR;
  auto verdict = verdict::NewService(vc, nullptr);
  if (!verdict) std::abort();
  pipeline::Pipeline p({true, false, true}, {*verdict, modsecurity::NewRulesChecker({}, nullptr),
                                             nullptr, l7prot::New(), uam::NewServer(), nullptr});
  const msgmodsec::RequestPhase request = TypicalRequest();
  const modsecurity::Peer peer;
  for (auto _ : state) {
    // Declared inside the loop so that each request starts without a transaction, and any that
    // Judge creates is destroyed within the measured time.
    std::unique_ptr<modsecurity::Transaction> tx;
    auto judged = p.Judge(request, peer, tx);
    // Checks that the short path was really taken; any other action would make the figure mean
    // something else.
    if (!judged || judged->response.action != msgmodsec::Action::ENGINE_OFF) std::abort();
    benchmark::DoNotOptimize(judged);
  }
}
BENCHMARK(BM_PipelineJudgeEngineOff);

// Whether the rule engine applies, with the location's expression already cached: a script in
// a regular-expression location (0), path info (1), a static file in a location that matches
// only the URI, the most expressions run (2), and a named location (3).
void BM_EngineApplicability(benchmark::State& state) {
  msgmodsec::RequestPhase r = TypicalRequest();
  // Argument 0 has no case and keeps TypicalRequest()'s own URI and its \.php$ location.
  switch (state.range(0)) {
    case 1:
      r.uri = "/index.php/catalog/item.css";
      r.filename = "/var/www/shop/index.php/catalog/item.css";
      // Accepts a slash after the extension, so it matches "x.php/" in /index.php/catalog/item.css
      // although the path ends in .css.
      r.location_name = "[^/]\\.php(/|$)";
      break;
    case 2:
      r.uri = "/static/css/theme/app.css";
      r.filename = "/var/www/shop/static/css/theme/app.css";
      r.location_name = "^/static/";
      break;
    case 3:
      r.uri = "/catalog/item";
      r.filename = "/var/www/shop/catalog/item";
      r.location_name = "@php";
      r.location_is_re = false;
      break;
  }
  // This call runs before the timed loop and so fills the expression cache. Its result is shown as
  // a counter, which tells which of the cases the engine would handle.
  state.counters["judged"] = pipeline::UseTessarkProcessing(r) ? 1 : 0;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::UseTessarkProcessing(r));
}
BENCHMARK(BM_EngineApplicability)->DenseRange(0, 3);

// The same socket work without the request service: read the frame, write a fixed answer.
void BM_BareEchoExchange(benchmark::State& state) {
  const std::string path = TempPath("echo.sock");
  // Removes the socket file of an earlier call of this function, since a Unix socket cannot be
  // bound to a path that exists.
  unlink(path.c_str());
  auto listener = protocol::MakeSocketListener(path);
  if (!listener) std::abort();
  auto cancel = protocol::CancelToken::New();
  server::WorkerPool pool;
  pool.Start(server::UsableCores());
  msgmodsec::Response answer;
  answer.id = TypicalRequest().id;
  answer.action = msgmodsec::Action::ENGINE_OFF;
  const std::string reply = protocol::ProtocolCodec::Frame(answer.Marshal());
  std::thread acceptor([&] {
    for (;;) {
      // Waits for a client or for cancellation. Without the second descriptor the thread would
      // sleep in poll for ever after the last client, and the join below would not return.
      pollfd fds[2] = {{*listener, POLLIN, 0}, {(*cancel)->fd(), POLLIN, 0}};
      poll(fds, 2, -1);
      if ((*cancel)->Cancelled()) return;
      const int fd = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // A failed accept, for example when the client has already gone, leads back to the wait.
      if (fd < 0) continue;
      // The descriptor is copied because the next round has its own, and the job closes it. The
      // reply and the token are references to locals, so the jobs must end before this function
      // returns.
      pool.Submit([fd, &reply, &cancel] {
        protocol::ProtocolCodec codec;
        // Write is given the answer without the first four bytes of the framed reply, the header
        // that the client parses.
        if (codec.Read(cancel->get(), fd)) (void)codec.Write(cancel->get(), fd, reply.substr(4));
        close(fd);
      });
    }
  });
  const std::string frame = Frame();
  for (auto _ : state) OneExchange(path, frame);
  (*cancel)->Cancel();
  // The order matters: the acceptor has to end first so that no job is submitted to a stopped
  // pool, and the listener is closed last, when nothing polls it any more.
  acceptor.join();
  pool.Stop();
  close(*listener);
}
BENCHMARK(BM_BareEchoExchange)->UseRealTime();

// A peer that announces the largest frame and then sends ten bytes must not make the daemon
// commit 256 MiB: the payload buffer grows with the bytes that arrive.
void BM_LargestAnnouncedFrameMemory(benchmark::State& state) {
  protocol::ProtocolCodec codec;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    // Length bytes 10 00 00 00 announce 268435456 bytes, which is 256 MiB. The brace list keeps
    // the zero bytes, which a C string would end at.
    const std::string frame = std::string{0, 0x10, 0, 0, 0} + std::string(10, 'x');
    if (write(fds[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      std::abort();
    }
    // Closed before the read, so the reader finds the end of the stream after ten bytes instead of
    // a peer that may still send.
    close(fds[1]);
    benchmark::DoNotOptimize(codec.Read(nullptr, fds[0]));
    close(fds[0]);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is the peak in kilobytes and does not fall, so this shows growth beyond the
  // highest use so far. Run this benchmark alone for a clear figure, as an earlier one may have
  // raised the peak.
  state.counters["maxrss_growth_kb"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
}
BENCHMARK(BM_LargestAnnouncedFrameMemory);

}  // namespace
