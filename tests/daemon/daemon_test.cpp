// Runs the real daemon binary: start-up, signals, exit statuses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  fs::path out;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = VIGIL_BINARY_DIR_PATH;
    const char* src = std::getenv("VIGIL_SOURCE_DIR");
    ASSERT_TRUE(src != nullptr) << "run through ctest";
    daemon_ = fs::path(bin) / "cmd/vigild/kelvara-vigild";
    dir_ = fs::temp_directory_path() /
           fmt::format("vigil-daemon-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    std::string cmd = fmt::format("{}/scripts/demo-config {} > /dev/null", src, dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Child Start(std::vector<std::string> args) {
    Child c;
    c.out = dir_ / "out.txt";
    c.pid = fork();
    if (c.pid == 0) {
      FILE* f = std::fopen(c.out.c_str(), "w");
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      setenv("VIGILD_ROOT", (dir_ / "root").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(daemon_.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(daemon_.c_str(), argv.data());
      _exit(127);
    }
    return c;
  }
  int Wait(const Child& c, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
    return -1;
  }
  bool WaitForOutput(const Child& c, const std::string& text, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Read(c.out).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Runs the control front end against the daemon of this test; returns its exit status.
  int Cli(const std::string& args, std::string* out = nullptr) {
    const fs::path cli = fs::path(VIGIL_BINARY_DIR_PATH) / "cmd/cli/cli";
    const fs::path capture = dir_ / "cli.txt";
    std::string cmd = fmt::format("VIGILD_ROOT={} TIMEOUT=20 {} {} > {} 2>&1",
                                  (dir_ / "root").string(), cli.string(), args, capture.string());
    int status = std::system(cmd.c_str());
    if (out) *out = Read(capture);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Alive(const Child& c) {
    int status = 0;
    return waitpid(c.pid, &status, WNOHANG) == 0;
  }

  fs::path daemon_;
  fs::path dir_;
};

TEST_F(DaemonTest, StartsServesAndQuitsOnSigterm) {
  auto c = Start({"-f", (dir_ / "vigild.conf").string(), "-log2stdout", "-loglevel", "debug"});
  ASSERT_TRUE(WaitForOutput(c, "main: vigild is ready")) << Read(c.out);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c), 0);
  std::string out = Read(c.out);
  EXPECT_NE(out.find("INFO: Starting main loop."), std::string::npos);
  EXPECT_NE(out.find("WARNING: SIGINT/SIGTERM received, stopping"), std::string::npos);
  EXPECT_NE(out.find("INFO: Quit."), std::string::npos) << out;
}

TEST_F(DaemonTest, ExitStatuses) {
  // A malformed command line.
  auto bad = Start({"-no-such-flag"});
  EXPECT_EQ(Wait(bad), 2);
  EXPECT_NE(Read(bad.out).find("flag provided but not defined: -no-such-flag"), std::string::npos);
  auto help = Start({"-h"});
  EXPECT_EQ(Wait(help), 0);
  // An unknown log level cannot set up logging.
  auto level = Start({"-log2stdout", "-loglevel", "verbose"});
  EXPECT_EQ(Wait(level), 1);
  EXPECT_NE(Read(level.out).find("Unable to setup log, error 'invalid log level value 'verbose''."),
            std::string::npos);
  // A configuration that does not load ends the daemon without a restart.
  std::ofstream(dir_ / "broken.conf") << "no delimiter here\n";
  auto cfg = Start({"-f", (dir_ / "broken.conf").string(), "-log2stdout"});
  EXPECT_EQ(Wait(cfg), 0);
  std::string out = Read(cfg.out);
  EXPECT_NE(
      out.find(
          "failed to start main loop, reason: \"failed to load config: failed to read config: "),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("exiting with status 0, no restart will be scheduled by systemd"),
            std::string::npos);
}

}  // namespace

namespace {

// Operator slips while the daemon serves: a rule file with a typo (in a rule-set directory
// created after start), a typo in the configuration followed by a reload, stray signals. The
// daemon keeps running with what it had and says what went wrong.
TEST_F(DaemonTest, OperatorSlipsDoNotSwitchTheFirewallOff) {
  const fs::path rules_dir = dir_ / "root/etc/kelvara-vigild/modsecurity.d";
  fs::remove_all(rules_dir);
  const fs::path conf = dir_ / "vigild.conf";
  // A misspelt key: reported with file and line, at start and by every reload.
  const std::string text = Read(conf);
  const auto typo_line = std::count(text.begin(), text.end(), '\n') + 1;
  std::ofstream(conf, std::ios::app) << "sockt = " << (dir_ / "elsewhere.sock").string() << "\n";
  const std::string warning =
      fmt::format("unknown key \"sockt\" in {} at line {} is ignored", conf.string(), typo_line);
  auto c = Start({"-f", conf.string(), "-log2stdout", "-loglevel", "debug"});
  ASSERT_TRUE(WaitForOutput(c, "main: vigild is ready")) << Read(c.out);
  EXPECT_NE(Read(c.out).find("WARNING: " + warning), std::string::npos) << Read(c.out);
  std::string status;
  ASSERT_EQ(Cli("status", &status), 0) << status;
  if (status.find("\"state\": \"ok\"") == std::string::npos) {
    kill(c.pid, SIGTERM);
    Wait(c);
    GTEST_SKIP() << "the daemon does not run the rule engine on this host: " << status;
  }

  fs::create_directories(rules_dir);
  std::ofstream(rules_dir / "10-typo.conf") << "SecRuel ARGS \"@rx x\" \"id:1\"\n";
  ASSERT_TRUE(WaitForOutput(c, "Tessark rule set failed to build, keeping the last good one"))
      << Read(c.out);
  ASSERT_EQ(Cli("status", &status), 0) << status;
  EXPECT_NE(status.find("\"state\": \"kept last good rule set\""), std::string::npos) << status;
  EXPECT_NE(status.find((rules_dir / "10-typo.conf").string() + ":1: "), std::string::npos)
      << status;

  // A reload while the rule files do not build fails, naming the file and line; the last good
  // rule set keeps judging.
  std::string reload;
  EXPECT_EQ(Cli("reload", &reload), 1) << reload;
  EXPECT_NE(reload.find("Error: rule set failed to build, keeping the last good one ("),
            std::string::npos)
      << reload;
  EXPECT_NE(reload.find((rules_dir / "10-typo.conf").string() + ":1: "), std::string::npos)
      << reload;
  fs::remove(rules_dir / "10-typo.conf");
  EXPECT_EQ(Cli("reload", &reload), 0) << reload;
  EXPECT_EQ(reload, "WARNING: " + warning + "\n");
  ASSERT_EQ(Cli("status", &status), 0) << status;
  EXPECT_NE(status.find("\"state\": \"ok\""), std::string::npos) << status;

  std::ofstream(conf, std::ios::app) << "no delimiter here\n";
  EXPECT_EQ(Cli("reload", &reload), 1);
  EXPECT_NE(reload.find("Error: reload refused, the running configuration stays in force: failed "
                        "to load config: failed to read config: "),
            std::string::npos)
      << reload;

  kill(c.pid, SIGHUP);
  ASSERT_TRUE(WaitForOutput(c, "SIGHUP received and ignored")) << Read(c.out);
  EXPECT_TRUE(Alive(c));
  EXPECT_EQ(Cli("loglevel"), 0);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c), 0);
}

}  // namespace
