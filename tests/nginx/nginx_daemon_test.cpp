// nginx with the WAF connector in front of the real daemon, started on a demo configuration
// (scripts/demo-config) inside a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/nginx/harness.h"

namespace nginxtest {
namespace {

using namespace std::chrono_literals;

class Daemon {
 public:
  Daemon(const std::string& source, const std::string& demo) {
    std::string cmd = source + "/scripts/demo-config " + demo + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    // nginx workers run unprivileged and must reach the socket whatever the umask was.
    for (const char* d : {"", "/run"}) chmod((demo + d).c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("VIGILD_ROOT", (demo + "/root").c_str(), 1);
      std::string out = demo + "/daemon.out";
      freopen(out.c_str(), "w", stdout);
      freopen(out.c_str(), "a", stderr);
      execl(VIGIL_DAEMON_BINARY, "kelvara-vigild", "-f", (demo + "/vigild.conf").c_str(),
            "-log2stdout", static_cast<char*>(nullptr));
      _exit(127);
    }
    socket_ = demo + "/run/waf.sock";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(socket_)) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Daemon() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Serving() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

TEST(NginxWithDaemonTest, RequestsAreCheckedAndPassWhenTheDaemonStops) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(ModulePath())) GTEST_SKIP() << "module not built";
  TempDir dir;
  Daemon daemon(source, dir.path() + "/demo");
  ASSERT_TRUE(daemon.Serving()) << ReadFile(dir.path() + "/demo/daemon.out");

  Upstream upstream;
  int port = FreePort();
  Nginx nginx(dir, "portcullis unix:" + daemon.socket() + ";\nserver { listen 127.0.0.1:" +
                       std::to_string(port) + "; location / { proxy_pass http://127.0.0.1:" +
                       std::to_string(upstream.port()) + "; } }\n");
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();

  auto res = Http(port, "GET", "/index.php?id=5");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(nginx.WaitErrorLog("VIGILD allow")) << nginx.ErrorLog();
  res = Http(port, "POST", "/form.php", "name=value");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(nginx.ErrorLog().find("WAF: Connection failure"), std::string::npos);

  daemon.Stop();
  res = Http(port, "GET", "/index.php?id=6");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(nginx.WaitErrorLog("WAF: Connection failure with kelvara-vigild service"));
}

}  // namespace
}  // namespace nginxtest
