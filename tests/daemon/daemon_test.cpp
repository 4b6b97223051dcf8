// Runs the real daemon binary: start-up, signals, exit statuses.
#include "tests/support/daemon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/lock_file.h"
#include "tests/support/files.h"
#include "tests/support/waf_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  vigil::e2e::Process process;
  pid_t pid = -1;
  fs::path out;
};

std::string Read(const fs::path& p) { return vigil::e2e::ReadFile(p); }

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = vigil::e2e::BuiltProgram("cmd/vigild/kelvara-vigild");
    ASSERT_TRUE(vigil::e2e::DemoConfig(dir_.path()));
  }

  // The daemon with these arguments (VIGILD_ROOT in the test's directory), its output alone in
  // out.txt.
  Child Start(std::vector<std::string> args) {
    Child c;
    c.out = dir_ / "out.txt";
    fs::remove(c.out);
    args.insert(args.begin(), daemon_.string());
    c.process.Start(args, c.out, {"VIGILD_ROOT=" + (dir_ / "root").string()});
    c.pid = c.process.pid();
    return c;
  }
  int Wait(Child& c, std::chrono::seconds limit = 20s) {
    if (auto status = c.process.Wait(limit)) return *status;
    c.process.Stop(SIGKILL);
    return -1;
  }
  bool WaitForOutput(const Child& c, const std::string& text, std::chrono::seconds limit = 20s) {
    return vigil::e2e::WaitUntil([&] { return Read(c.out).find(text) != std::string::npos; }, limit,
                                 20ms);
  }

  // Runs the control front end against the daemon of this test; returns its exit status.
  int Cli(const std::string& args, std::string* out = nullptr) {
    std::vector<std::string> argv;
    std::istringstream in(args);
    for (std::string a; in >> a;) argv.push_back(a);
    const auto r = vigil::e2e::Cli(dir_ / "root", argv, dir_.path(), 20);
    if (out) *out = r.out + r.err;
    return r.code;
  }
  bool Alive(Child& c) { return c.process.Alive(); }

  fs::path daemon_;
  vigil::e2e::TempDir dir_{"daemon"};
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

namespace {

// One daemon per configuration. A second daemon on the same configuration, or on its sockets
// from another root, exits 1 naming the running one before it touches anything of it; the first
// goes on serving on the sockets it bound. A daemon killed outright leaves its socket files,
// which the next one replaces.
TEST_F(DaemonTest, ASecondDaemonOnTheSameConfigurationRefuses) {
  const std::string conf = (dir_ / "vigild.conf").string();
  const std::string waf = (dir_ / "run/waf.sock").string();
  vigil::e2e::Process first;
  ASSERT_TRUE(first.Start({daemon_.string(), "-f", conf, "-log2stdout", "-loglevel", "debug"},
                          dir_ / "first.txt", {"VIGILD_ROOT=" + (dir_ / "root").string()}));
  ASSERT_TRUE(vigil::e2e::WaitUntil(
      [&] { return Read(dir_ / "first.txt").find("main: vigild is ready") != std::string::npos; },
      20s, 20ms))
      << Read(dir_ / "first.txt");
  const auto waf_bound = vigil::base::IdentityOf(waf);
  const auto ctl_bound = vigil::base::IdentityOf((dir_ / "root/run/kelvara-vigild.ctl").string());
  ASSERT_TRUE(waf_bound && ctl_bound);
  const std::string holder =
      fmt::format("is held by process {} ({} -f {}", first.pid(), daemon_.string(), conf);

  auto same = Start({"-f", conf, "-log2stdout"});
  EXPECT_EQ(Wait(same), 1);
  EXPECT_NE(Read(same.out).find(
                "ERROR: not starting: another kelvara-vigild runs on this configuration: " +
                (dir_ / "root/run/kelvara-vigild.lock").string() + " " + holder),
            std::string::npos)
      << Read(same.out);

  const fs::path other = dir_ / "other-root";
  for (const char* d : {"run", "etc/kelvara-vigild/modsecurity.d", "var/lib/kelvara/vigild",
                        "var/cache/kelvara/vigild", "var/run/wardenagent"}) {
    fs::create_directories(other / d);
  }
  vigil::e2e::Process elsewhere;
  ASSERT_TRUE(elsewhere.Start({daemon_.string(), "-f", conf, "-log2stdout"}, dir_ / "other.txt",
                              {"VIGILD_ROOT=" + other.string()}));
  EXPECT_EQ(elsewhere.Wait(20s), 1);
  EXPECT_NE(Read(dir_ / "other.txt")
                .find("socket " + waf + " is in use by another daemon: " + waf + ".lock " + holder),
            std::string::npos)
      << Read(dir_ / "other.txt");
  // It refused before acting: no store opened, no server started under its root.
  for (const char* f : {"run/kelvara-vigild.ctl", "var/lib/kelvara/vigild/l7prot.db",
                        "var/lib/kelvara/vigild/uam.db", "var/cache/kelvara/vigild/l7prot.db",
                        "var/run/wardenagent/uam.sock"}) {
    EXPECT_FALSE(fs::exists(other / f)) << f;
  }

  EXPECT_EQ(vigil::base::IdentityOf(waf), waf_bound);
  EXPECT_EQ(vigil::base::IdentityOf((dir_ / "root/run/kelvara-vigild.ctl").string()), ctl_bound);
  auto ask = [&] {
    vigil::msgmodsec::RequestPhase req;
    req.id = "1";
    req.client_address = "203.0.113.7";
    req.server_port = 80;
    req.body = "";
    vigil::e2e::WafClient client(waf);
    return client.Send(req).has_value();
  };
  EXPECT_TRUE(ask());
  EXPECT_EQ(Cli("loglevel"), 0);

  first.Stop(SIGKILL);
  auto next = Start({"-f", conf, "-log2stdout", "-loglevel", "debug"});
  ASSERT_TRUE(WaitForOutput(next, "main: vigild is ready")) << Read(next.out);
  EXPECT_TRUE(ask());
  EXPECT_EQ(Cli("loglevel"), 0);
  kill(next.pid, SIGTERM);
  EXPECT_EQ(Wait(next), 0);
}

}  // namespace
