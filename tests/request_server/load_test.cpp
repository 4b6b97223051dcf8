/*
 * Puts the request server under load inside the test process, with a stub rules checker that
 * allows each request and counts log phases. One test runs many clients at once, each sending a
 * request, reading the answer and then sending the log phase on the same connection. The other
 * holds thousands of silent connections open and checks that the thread count stays the same and a
 * new request is still answered quickly. Clients and server share one process, so both ends of a
 * connection count against its descriptor limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/request_server/harness.h"

namespace vigil::e2e {
namespace {

using msgmodsec::Action;
using namespace std::chrono_literals;

// Reports the rule engine as on. The counting itself is done by PassingRules::logs.
struct CountingTx : modsecurity::Transaction {
  bool IsRuleEngineOff() const override { return false; }
  void Close() override {}
};

// Lets every request pass with a transaction, so that every answer is followed by a log phase.
struct PassingRules : modsecurity::RulesChecker {
  // Atomic because log phases of different connections may be handled at the same time.
  std::atomic<int> logs{0};
  Status Init(const std::string&) override { return {}; }
  void Close() override {}
  Status ClosePersistentStorage() override { return {}; }
  std::unique_ptr<modsecurity::Transaction> NewTransactionWithID(const std::string&) override {
    return std::make_unique<CountingTx>();
  }
  // Copies the request's id into the answer, which lets a client detect an answer meant for
  // another exchange.
  Result<std::optional<msgmodsec::Response>> ProcessRequest(const msgmodsec::RequestPhase& req,
                                                            modsecurity::Transaction*,
                                                            const modsecurity::Peer&) override {
    msgmodsec::Response r;
    r.id = req.id;
    r.action = Action::ALLOW;
    r.ip = req.client_address;
    return r;
  }
  // Counts the call and returns no response.
  Result<std::optional<msgmodsec::Response>> ProcessLog(const msgmodsec::LogPhase&,
                                                        modsecurity::Transaction*) override {
    ++logs;
    return std::nullopt;
  }
};

// Many concurrent modules, some of which keep their connection open for the log phase while
// others arrive: no well-formed request may ever get the ENGINE_OFF fallback.
TEST(Load, NoFallbackUnderConcurrentExchanges) {
  QuietProcess();
  server::Config config;
  config.SocketPath = (TestDir() / "load" / "waf.sock").string();
  config.IpListSockPath = (TestDir() / "load" / "iplist.sock").string();
  config.TessarkMode = true;
  auto rules = std::make_shared<PassingRules>();
  verdict::Config vc;  // the challenge page's templates are part of every verdict service
  if (const char* src = std::getenv("VIGIL_SOURCE_DIR"))
    vc.StaticAssetsPath = std::string(src) + "/static";
  auto verdict = verdict::NewService(vc, nullptr);
  ASSERT_TRUE(verdict);
  auto srv = server::NewServer(config, *verdict, rules, nullptr, l7prot::New(), nullptr);
  ASSERT_TRUE(srv->Start());

  constexpr int kClients = 48;
  // 48 clients with 20 requests each make 960 exchanges, the number expected of both log counters
  // at the end.
  constexpr int kRequestsEach = 20;
  std::atomic<int> wrong{0}, logs_sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach; ++i) {
        msgmodsec::RequestPhase req;
        // Unique across all threads, for example "c3-7" for the eighth request of client 3.
        req.id = "c" + std::to_string(c) + "-" + std::to_string(i);
        req.client_address = "192.0.2.1";
        req.server_port = 80;
        req.body = std::string(1000, 'b');
        req.headers = {{"Host", "load.example"}, {"User-Agent", "load"}};
        const int fd = Connect(config.SocketPath);
        // A refused connection counts as wrong and skips the log phase, so it shows up in both
        // totals.
        if (fd < 0) {
          ++wrong;
          continue;
        }
        const std::string f = WafFrame(0, req.Marshal());
        (void)!write(fd, f.data(), f.size());
        auto r = ReadResponse(fd);
        // A missing answer, a fallback action and a mixed-up id all count as wrong.
        if (!r || r->action != Action::ALLOW || r->id != req.id) ++wrong;
        // Every third exchange holds its connection like a slow upstream before the log phase.
        if (i % 3 == 0) std::this_thread::sleep_for(20ms);
        msgmodsec::LogPhase log;
        log.id = req.id;
        log.server_status_code = 200;
        log.body = "";
        const std::string lf = WafFrame(1, log.Marshal());
        if (write(fd, lf.data(), lf.size()) == static_cast<ssize_t>(lf.size())) ++logs_sent;
        char c1;
        (void)!read(fd, &c1, 1);  // the daemon closes after the log phase
        close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  // The server is stopped before its log counter is read, so no handler can still be adding to it.
  srv->Stop();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(logs_sent.load(), kClients * kRequestsEach);
  EXPECT_EQ(rules->logs.load(), kClients * kRequestsEach);
}

// Linux lists one entry per thread of this process, and that includes the server's threads.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Idle connections cost the server no thread: with 5,000 of them held open, a well-formed request
// is answered at once, and the number of threads does not move.
TEST(Load, IdleConnectionsHoldNoThreads) {
  constexpr int kIdle = 5000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Each connection takes two descriptors, client end and server end, so 5,000 of them need 10,000
  // plus 200 to spare.
  if (lim.rlim_max < 2 * kIdle + 200) {
    GTEST_SKIP() << "needs " << 2 * kIdle + 200 << " descriptors, the limit is " << lim.rlim_max;
  }
  // Raises the soft limit to the hard one, which needs no privilege.
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  QuietProcess();
  server::Config config;
  config.SocketPath = (TestDir() / "idle" / "waf.sock").string();
  config.IpListSockPath = (TestDir() / "idle" / "iplist.sock").string();
  config.TessarkMode = true;
  auto rules = std::make_shared<PassingRules>();
  verdict::Config vc;
  if (const char* src = std::getenv("VIGIL_SOURCE_DIR")) {
    vc.StaticAssetsPath = std::string(src) + "/static";
  }
  auto verdict = verdict::NewService(vc, nullptr);
  ASSERT_TRUE(verdict);
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0;
  server::Tuning tuning;
  tuning.read_deadline = 60s;  // the idle connections stay for the whole test
  tuning.on_accept = [&] {
    std::lock_guard lock(mu);
    // Wakes the waiter exactly once, at the 5,000th connection; the later request's connection
    // raises the count without a signal.
    if (++accepted == kIdle) cv.notify_all();
  };
  auto srv =
      server::NewServer(config, *verdict, rules, nullptr, l7prot::New(), nullptr, nullptr, tuning);
  ASSERT_TRUE(srv->Start());
  // Taken after Start, so the threads the server starts with are part of the baseline.
  const size_t threads_before = ThreadCount();

  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    const int fd = Connect(config.SocketPath);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  {
    std::unique_lock lock(mu);
    // connect() can succeed while the connection still waits in the listen queue, so the test
    // waits until the server has accepted all of them. The predicate also covers a signal sent
    // before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return accepted >= kIdle; }));
  }
  EXPECT_EQ(ThreadCount(), threads_before);

  msgmodsec::RequestPhase req;
  req.id = "among-idle";
  req.client_address = "192.0.2.1";
  req.server_port = 80;
  req.body = "";
  const int fd = Connect(config.SocketPath);
  ASSERT_GE(fd, 0);
  const std::string f = WafFrame(0, req.Marshal());
  // Started after connecting, so only the request and its answer are timed.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  auto r = ReadResponse(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::ALLOW);
  EXPECT_LT(took, 100ms);
  close(fd);

  for (int i : idle) close(i);
  srv->Stop();
}

}  // namespace
}  // namespace vigil::e2e
