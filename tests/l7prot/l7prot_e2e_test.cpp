// Runs the real daemon on the demo configuration, manages its rate-limit rules with the real
// `cli` program and sends requests through the WAF socket the way a connector module does.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/rulechecker/waf_client.h"

namespace vigil::l7prot_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rulechecker_test::Request;
using rulechecker_test::WafClient;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CliRun {
  int code = -1;
  std::string out, err;
};

class L7Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("VIGIL_SOURCE_DIR");
    ASSERT_TRUE(src != nullptr) << "run through ctest";
    daemon_ = fs::path(VIGIL_BINARY_DIR_PATH) / "cmd/vigild/kelvara-vigild";
    dir_ = fs::temp_directory_path() /
           fmt::format("vigil-l7e2e-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ASSERT_EQ(std::system(
                  fmt::format("{}/scripts/demo-config {} > /dev/null", src, dir_.string()).c_str()),
              0);
  }
  void TearDown() override {
    Stop(SIGTERM);
    fs::remove_all(dir_);
  }

  // Starts the daemon and waits until it serves.
  bool Start() {
    out_ = dir_ / fmt::format("out{}.txt", ++starts_);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(out_.c_str(), "w");
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      setenv("VIGILD_ROOT", (dir_ / "root").c_str(), 1);
      const std::string conf = (dir_ / "vigild.conf").string();
      execl(daemon_.c_str(), daemon_.c_str(), "-f", conf.c_str(), "-log2stdout", "-loglevel",
            "debug", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Read(out_).find("main: vigild is ready") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Stops the daemon with the signal and waits for it (at most 30 s, then SIGKILL).
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  CliRun Cli(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"VIGILD_ROOT=" + (dir_ / "root").string(), "TIMEOUT=30"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "cli.out").string(), err = (dir_ / "cli.err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    CliRun r;
    const int rc = posix_spawn(&pid, CLI_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Read(out);
    r.err = Read(err);
    return r;
  }

  // One request from `ip` to site.test; the daemon's action, or -1 without an answer.
  int Send(const std::string& ip) {
    auto req = Request(fmt::format("r{}", ++requests_), "/index.php");
    req.client_address = ip;
    WafClient c((dir_ / "run/waf.sock").string());
    if (!c.connected()) return -1;
    auto r = c.Send(req);
    return r ? static_cast<int>(r->action) : -1;
  }

  static constexpr int kDeny = static_cast<int>(msgmodsec::Action::DENY);

  fs::path daemon_, dir_, out_;
  pid_t pid_ = -1;
  int starts_ = 0;
  int requests_ = 0;
};

TEST_F(L7Daemon, RulesThroughCliAndABurstOverTheLimit) {
  ASSERT_TRUE(Start()) << Read(out_);
  auto r = Cli({"l7prot", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: service_disabled: L7 rate limiting is disabled on this server; enable it with "
            "`l7prot service enable`\n");
  r = Cli({"l7prot", "service"});
  EXPECT_EQ(r.out, "{\n  \"enabled\": false\n}\n");
  r = Cli({"l7prot", "service", "enable"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"enabled\": true\n}\n");

  r = Cli(
      {"l7prot", "add",
       R"({"label":"burst","ips":["203.0.113.10"],"limit":"3","timeframe":"1m","action":"deny"})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "id": 1,
  "active": true,
  "label": "burst",
  "limit": "3",
  "timeframe": "1m",
  "action": "deny",
  "ips": [
    "203.0.113.10"
  ],
  "domains": null
}
)");
  r = Cli({"l7prot", "add", R"({"ips":["10.0.0.0/8"],"domains":["*.site.test"]})"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Cli({"l7prot", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("|  1 | true   | 3 per 1m   | deny      | 203.0.113.10 |"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| 300 per 1m | splash    | 10.0.0.0/8   | *.site.test |       |\n"),
            std::string::npos)
      << r.out;

  // Three requests pass the gate; the fourth is over the limit. Others are not affected.
  for (int i = 0; i < 3; ++i) EXPECT_NE(Send("203.0.113.10"), kDeny) << i;
  EXPECT_EQ(Send("203.0.113.10"), kDeny);
  EXPECT_NE(Send("203.0.113.11"), kDeny);

  r = Cli({"l7prot", "test", "203.0.113.10/24", "http://SITE.test:8080/x?y=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": 1,"), std::string::npos) << r.out;
  r = Cli({"l7prot", "test", "192.0.2.1", "site.test"});
  EXPECT_EQ(r.out, "No matching rule, default settings will be applied\n");

  r = Cli({"l7prot", "edit", "1", R"({"limit":"100"})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Send("203.0.113.10"), kDeny) << "the edit applies to the next request";
  EXPECT_EQ(Cli({"l7prot", "edit", "1", R"({"ips":null})"}).err,
            "Error: rule must have at least one of ips or domains\n");
  EXPECT_EQ(Cli({"l7prot", "delete", "x"}).err,
            "Error: id must be a positive integer, got \"x\"\n");
  r = Cli({"l7prot", "delete", "1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = Cli({"l7prot", "delete", "2"});
  r = Cli({"l7prot", "list", "--json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(L7Daemon, CountersSurviveARestart) {
  ASSERT_TRUE(Start()) << Read(out_);
  ASSERT_EQ(Cli({"l7prot", "service", "enable"}).code, 0);
  ASSERT_EQ(Cli({"l7prot", "add", R"({"ips":["203.0.113.20"],"limit":"3","action":"deny"})"}).code,
            0);
  for (int i = 0; i < 3; ++i) EXPECT_NE(Send("203.0.113.20"), kDeny) << i;
  EXPECT_EQ(Stop(SIGTERM), 0);
  ASSERT_TRUE(Start()) << Read(out_);
  EXPECT_NE(Read(out_).find("l7prot: loaded 1 rate limit entries from persistent store"),
            std::string::npos)
      << Read(out_);
  EXPECT_EQ(Send("203.0.113.20"), kDeny) << "the three earlier hits still count";
}

TEST_F(L7Daemon, AcknowledgedWritesSurviveSigkill) {
  ASSERT_TRUE(Start()) << Read(out_);
  ASSERT_EQ(Cli({"l7prot", "service", "enable"}).code, 0);
  auto r = Cli({"l7prot", "add", R"({"label":"kept","domains":["kept.test"]})"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Killed right after the acknowledgement: nothing may be lost.
  EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(Start()) << Read(out_);
  r = Cli({"l7prot", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"label\": \"kept\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vigil::l7prot_test
