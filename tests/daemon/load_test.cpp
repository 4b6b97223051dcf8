// The real daemon in rule-engine mode under the loads a connector module brings: reloads while
// requests flow, and many connections held open until the web server's log phase.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vigil::msgmodsec::Action;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Frame(uint8_t type, const std::string& payload) {
  std::string f{static_cast<char>(type), static_cast<char>(payload.size() >> 24),
                static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                static_cast<char>(payload.size())};
  return f + payload;
}

bool ReadN(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;  // the child of std::system may signal its end
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<vigil::msgmodsec::Response> ReadResponse(int fd) {
  unsigned char h[4];
  if (!ReadN(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  std::string payload(len, '\0');
  if (!ReadN(fd, payload.data(), len)) return std::nullopt;
  vigil::msgmodsec::Response r;
  if (!r.Unmarshal(payload)) return std::nullopt;
  return r;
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
    const char* src = std::getenv("VIGIL_SOURCE_DIR");
    ASSERT_TRUE(src != nullptr) << "run through ctest";
    bin_ = VIGIL_BINARY_DIR_PATH;
    daemon_ = fs::path(bin_) / "cmd/vigild/kelvara-vigild";
    // Another daemon binary (a release build, to measure its memory).
    if (const char* other = std::getenv("VIGIL_TEST_DAEMON")) daemon_ = other;
    dir_ = fs::temp_directory_path() /
           fmt::format("vigil-load-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ASSERT_EQ(std::system(
                  fmt::format("{}/scripts/demo-config {} > /dev/null", src, dir_.string()).c_str()),
              0);
    // Rule-engine mode: the daemon answers from the demo's rule set.
    std::ofstream(dir_ / "lib/proxyswap-state") << "on\n";
    socket_ = (dir_ / "run/waf.sock").string();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    fs::remove_all(dir_);
  }

  bool Start() {
    out_ = dir_ / "out.txt";
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(out_.c_str(), "w");
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      setenv("VIGILD_ROOT", (dir_ / "root").c_str(), 1);
      const std::string conf = (dir_ / "vigild.conf").string();
      execl(daemon_.c_str(), daemon_.c_str(), "-f", conf.c_str(), "-log2stdout", "-loglevel",
            "info", static_cast<char*>(nullptr));
      _exit(127);
    }
    return WaitForOutput("INFO: Starting main loop.") && WaitForReady();
  }
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Read(out_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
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
  fs::path daemon_, dir_, out_;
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

// 10,000 connections, each answered and then held open until its log phase: the daemon judges
// every request with a thread count bounded by the cores, and (without sanitizers) stays within
// 300 MB.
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
  int judged = 0;
  for (int fd : fds) {
    auto r = ReadResponse(fd);
    if (r && r->action == Action::ALLOW) ++judged;
  }
  peak_threads = std::max(peak_threads, Threads(pid_));
  const size_t rss = Rss(pid_);
  const std::string lf = LogFrame("held");
  for (int fd : fds) {
    (void)!send(fd, lf.data(), lf.size(), MSG_NOSIGNAL);
    close(fd);
  }
  EXPECT_EQ(judged, kConns);
  const size_t cores = std::thread::hardware_concurrency();
  EXPECT_LE(peak_threads, idle_threads + 2);
  EXPECT_LE(peak_threads, 4 * cores + 32);
  std::printf("daemon threads: %zu idle, %zu peak; RSS with %d connections: %zu MB\n", idle_threads,
              peak_threads, kConns, rss >> 20);
  // A daemon built with the sanitizers keeps far more memory (shadow, quarantine).
  if (!kSanitized || std::getenv("VIGIL_TEST_DAEMON") != nullptr) {
    EXPECT_LE(rss, size_t{300} << 20);
  }
}

}  // namespace
