// The real daemon in rule-engine mode under the loads a connector module brings: reloads while
// requests flow, and many connections held open until the web server's log phase.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/msgmodsec/message.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/waf_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vigil::e2e::ReadResponse;
using vigil::msgmodsec::Action;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Read(const fs::path& p) { return vigil::e2e::ReadFile(p); }
int Connect(const std::string& path) { return vigil::e2e::ConnectUnix(path); }
std::string Frame(uint8_t type, const std::string& payload) {
  return vigil::e2e::WafFrame(type, payload);
}

vigil::msgmodsec::RequestPhase Request(const std::string& id) {
  vigil::msgmodsec::RequestPhase r;
  r.id = id;
  r.server_name = "shop.example";
  r.client_address = "192.0.2.10";
  r.client_port = 40000;
  r.server_address = "127.0.0.1";
  r.server_port = 80;
  r.http_version = "HTTP/1.1";
  r.method = "GET";
  r.unparsed_uri = "/index.php?id=5&page=2";
  r.uri = "/index.php";
  r.scheme = "http";
  r.request_host = "shop.example";
  r.headers = {{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0"}, {"Accept", "*/*"}};
  r.body = "";
  return r;
}

std::string LogFrame(const std::string& id) {
  vigil::msgmodsec::LogPhase log;
  log.id = id;
  log.server_status_code = 200;
  log.http_version = "HTTP/1.1";
  log.headers = {{"Content-Type", "text/html"}};
  log.body = "<html></html>";
  return Frame(1, log.Marshal());
}

size_t Threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The thread count once the daemon's start-up is over: some services start their threads after
// the daemon reports ready, and a loaded machine can delay them by seconds. Waits (at most 10 s)
// until the count has not changed for half a second.
size_t SettledThreads(pid_t pid) {
  size_t last = Threads(pid);
  auto stable_since = std::chrono::steady_clock::now();
  const auto deadline = stable_since + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t n = Threads(pid);
    if (n != last) {
      last = n;
      stable_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable_since >= std::chrono::milliseconds(500)) {
      break;
    }
  }
  return last;
}

// Resident memory in bytes.
size_t Rss(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class DaemonLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = VIGIL_BINARY_DIR_PATH;
    // Another daemon binary (a release build, to measure its memory).
    if (const char* other = std::getenv("VIGIL_TEST_DAEMON")) options_.binary = other;
    ASSERT_TRUE(vigil::e2e::DemoConfig(dir_.path()));
    // Rule-engine mode: the daemon answers from the demo's rule set.
    std::ofstream(dir_ / "lib/proxyswap-state") << "on\n";
    socket_ = (dir_ / "run/waf.sock").string();
  }

  bool Start() {
    options_.level = "info";
    options_.ready_line = "INFO: Starting main loop.";
    if (!daemon_.Start(options_)) return false;
    pid_ = daemon_.pid();
    return WaitForReady();
  }
  // Ready when a request is judged by the rule engine.
  bool WaitForReady() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = Connect(socket_);
      if (fd >= 0) {
        const std::string f = Frame(0, Request("probe").Marshal());
        auto r = write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size()) ? ReadResponse(fd)
                                                                                 : std::nullopt;
        close(fd);
        if (r && r->action == Action::ALLOW) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int Reloads() {
    const std::string out = Read(out_);
    int n = 0;
    for (size_t p = out.find("reload requested, restarting loop"); p != std::string::npos;
         p = out.find("reload requested, restarting loop", p + 1)) {
      ++n;
    }
    return n;
  }

  std::string bin_;
  vigil::e2e::TempDir dir_{"load"};
  vigil::e2e::Daemon daemon_{dir_.path()};
  vigil::e2e::DaemonOptions options_;
  const fs::path out_ = daemon_.LogPath();
  std::string socket_;
  pid_t pid_ = -1;
};

// Requests keep flowing while the daemon reloads again and again: no connection is refused or
// reset and every request is judged by the rule engine.
TEST_F(DaemonLoad, ReloadsUnderLoadRefuseNothing) {
  ASSERT_TRUE(Start()) << Read(out_);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0}, broken{0}, unjudged{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const std::string id = fmt::format("c{}-{}", t, i);
        const int fd = Connect(socket_);
        if (fd < 0) {
          ++refused;
          continue;
        }
        const std::string f = Frame(0, Request(id).Marshal());
        auto r = write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size()) ? ReadResponse(fd)
                                                                                 : std::nullopt;
        if (!r) {
          ++broken;
        } else if (r->action != Action::ALLOW) {
          ++unjudged;
        } else {
          ++answered;
          const std::string lf = LogFrame(id);
          (void)!send(fd, lf.data(), lf.size(), MSG_NOSIGNAL);
        }
        close(fd);
      }
    });
  }
  const std::string cli = (fs::path(bin_) / "cmd/cli/cli").string();
  constexpr int kReloads = 4;
  for (int i = 1; i <= kReloads; ++i) {
    const std::string cmd =
        fmt::format("VIGILD_ROOT={} {} reload > /dev/null 2>&1", (dir_ / "root").string(), cli);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // One reload per coalescer tick: wait for this one before asking for the next.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Reloads() < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Reloads(), i);
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(unjudged.load(), 0);
}

// 10,000 connections, each answered and then held open until its log phase: the daemon answers
// every request with a thread count bounded by the cores, and (without sanitizers) stays within
// 300 MB. Every request is judged unless it waited in the queue past the web server's deadline
// (a slow machine, a sanitizer build): such a request is answered ENGINE_OFF unjudged, and the
// error log says so.
TEST_F(DaemonLoad, TenThousandConnectionsHeldUntilTheirLogPhase) {
  constexpr int kConns = 10000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < kConns + 500) {
    GTEST_SKIP() << "needs " << kConns + 500 << " descriptors, the limit is " << lim.rlim_max;
  }
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);  // inherited by the daemon
  ASSERT_TRUE(Start()) << Read(out_);
  const size_t idle_threads = SettledThreads(pid_);

  // Send every request first, then collect the answers: all connections are open at once, each
  // waiting for its log phase once answered.
  std::vector<int> fds;
  fds.reserve(kConns);
  const std::string body = Frame(0, Request("held").Marshal());
  size_t peak_threads = 0;
  for (int i = 0; i < kConns; ++i) {
    const int fd = Connect(socket_);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    fds.push_back(fd);
    if (i % 1000 == 0) peak_threads = std::max(peak_threads, Threads(pid_));
  }
  int judged = 0, dropped = 0;
  for (int fd : fds) {
    auto r = ReadResponse(fd);
    if (r && r->action == Action::ALLOW) ++judged;
    if (r && r->action == Action::ENGINE_OFF) ++dropped;
  }
  peak_threads = std::max(peak_threads, Threads(pid_));
  const size_t rss = Rss(pid_);
  const std::string lf = LogFrame("held");
  for (int fd : fds) {
    (void)!send(fd, lf.data(), lf.size(), MSG_NOSIGNAL);
    close(fd);
  }
  EXPECT_EQ(judged + dropped, kConns);
  EXPECT_GT(judged, 0);
  if (dropped > 0) {
    EXPECT_NE(Read(out_).find("request dropped before judging"), std::string::npos);
  }
  const size_t cores = std::thread::hardware_concurrency();
  EXPECT_LE(peak_threads, idle_threads + 2);
  EXPECT_LE(peak_threads, 4 * cores + 32);
  std::printf(
      "daemon threads: %zu idle, %zu peak; RSS with %d connections: %zu MB; %d judged, %d past "
      "their deadline\n",
      idle_threads, peak_threads, kConns, rss >> 20, judged, dropped);
  // A daemon built with the sanitizers keeps far more memory (shadow, quarantine).
  if (!kSanitized || std::getenv("VIGIL_TEST_DAEMON") != nullptr) {
    EXPECT_LE(rss, size_t{300} << 20);
  }
}

}  // namespace
