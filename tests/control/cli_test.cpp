#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/clirpc/cmd_server.h"
#include "internal/cmdtree/root_cmd.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/testing/standalone.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

extern char** environ;

namespace vigil {
namespace {

using CliRun = e2e::RunResult;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    std::filesystem::create_directories(root_ + "/run");
    paths::SetRootForTest(root_);
    saved_level_ = logging::LogGetLevel();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    paths::SetRootForTest("");
    (void)logging::LogSetLevel(logging::LevelName(saved_level_));
  }

  void StartDaemonSide() {
    server_ = clirpc::NewCmdServer(
        paths::Fixed(paths::kControlSocket),
        cmdtree::NewRoot(
            std::make_shared<supervisor::fakes::StandaloneSupervisor>("1.46.0"),
            [this] { ++reloads_; }, nullptr));
    ASSERT_TRUE(server_->Start().has_value());
  }

  // Runs the real program with VIGILD_ROOT pointing at the test's directory (and TIMEOUT when
  // given) as its whole environment.
  CliRun Cli(const std::vector<std::string>& args, const std::string& timeout = "") {
    e2e::Command cmd;
    cmd.argv = {e2e::BuiltProgram("cmd/cli/cli").string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = {"VIGILD_ROOT=" + root_};
    if (!timeout.empty()) cmd.env.push_back("TIMEOUT=" + timeout);
    return e2e::RunCommand(cmd, root_);
  }

  e2e::TempDir dir_{"cli"};
  std::string root_;
  std::unique_ptr<clirpc::CmdServer> server_;
  std::atomic<int> reloads_{0};
  logging::Level saved_level_{};
};

TEST_F(CliTest, ServiceCommandsThroughTheRealProgram) {
  StartDaemonSide();
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {{"loglevel", "trace"}, "", "", 0},
      {{"loglevel"}, "trace\n", "", 0},
      {{"loglevel", "x\"y"}, "", "Error: invalid log level value 'x\"y'\n", 1},
      {{"reload"}, "", "", 0},
      {{"reopen-logs"}, "", "", 0},
      {{"module-loading", "status"}, "", "Error: Command not applicable in standalone mode.\n", 1},
      {{"filters"},
       "FILTER   AVAILABLE  DESCRIPTION\nverdict  yes        IPSET lookup\n"
       "uam      no         Under Attack Mode\nl7prot   no         L7 rate limiter\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    const CliRun r = Cli(c.args, "5");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
  EXPECT_EQ(reloads_.load(), 1);

  const CliRun help = Cli({});
  EXPECT_EQ(help.code, 1);
  EXPECT_TRUE(help.out.starts_with("Control interface for kelvara-vigild\n")) << help.out;
  const CliRun flag_help = Cli({"--help"}, "abc");
  EXPECT_EQ(flag_help.out, help.out);
  EXPECT_EQ(flag_help.err,
            "WARN: Using default timeout 3m0s since specified value \"abc\" is invalid: "
            "strconv.Atoi: parsing \"abc\": invalid syntax\n");

  const CliRun status = Cli({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("\"modularity_mode\": \"standalone\""), std::string::npos);
}

TEST_F(CliTest, NoDaemon) {
  const std::string unreachable =
      "Unable to process arguments, error: failed to connect to server: dial unixpacket " + root_ +
      "/run/kelvara-vigild.ctl: connect: no such file or directory.\n";
  const CliRun r = Cli({"reload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, unreachable);
  // Asking for help explains where the help comes from.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const CliRun h = Cli(args);
    EXPECT_EQ(h.code, 1);
    EXPECT_TRUE(h.err.starts_with(unreachable)) << h.err;
    EXPECT_NE(h.err.find("cli passes its arguments to the running daemon kelvara-vigild, which "
                         "runs the command and prints its help"),
              std::string::npos)
        << h.err;
    EXPECT_NE(h.err.find("could not be reached on " + root_ + "/run/kelvara-vigild.ctl"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vigil
