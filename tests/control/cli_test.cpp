/*
 * Runs the command-line program as a child process and compares its output, error text and exit
 * code. The daemon's side of the control socket lives in the test process itself, built on a
 * standalone supervisor. Both sides find the socket under a temporary root: the test through the
 * paths override, the child through VIGILD_ROOT. SetUp must therefore set the root before a server
 * is started or a child is run. One test works with a server and the other without.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/clirpc/cmd_server.h"
#include "internal/cmdtree/root_cmd.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/testing/standalone.h"

extern char** environ;

namespace vigil {
namespace {

// code stays -1 when the program could not be started or did not exit normally.
struct CliRun {
  std::string out, err;
  int code = -1;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cli_testXXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/run");
    paths::SetRootForTest(root_);
    // The server runs in this process, so a loglevel command changes the level of the test program
    // itself; TearDown puts it back.
    saved_level_ = logging::LogGetLevel();
  }
  void TearDown() override {
    // server_ is null in a test that never started one. It is stopped before the directory holding
    // its socket is removed.
    if (server_) server_->Stop();
    paths::SetRootForTest("");
    (void)logging::LogSetLevel(logging::LevelName(saved_level_));
    std::filesystem::remove_all(root_);
  }

  void StartDaemonSide() {
    server_ = clirpc::NewCmdServer(
        paths::Fixed(paths::kControlSocket),
        cmdtree::NewRoot(
            std::make_shared<supervisor::fakes::StandaloneSupervisor>("1.46.0"),
            [this] { ++reloads_; }, nullptr));
    ASSERT_TRUE(server_->Start().has_value());
  }

  // Runs the real program with VIGILD_ROOT pointing at the test's directory.
  CliRun Cli(const std::vector<std::string>& args, const std::string& timeout = "") {
    // The child gets only these variables and inherits nothing, so a TIMEOUT set in the
    // developer's shell cannot change the results.
    std::vector<std::string> env = {"VIGILD_ROOT=" + root_};
    if (!timeout.empty()) env.push_back("TIMEOUT=" + timeout);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, which must not grow or change until the spawn.
    // The same holds for argv_s below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out = root_ + "/out", err = root_ + "/err";
    // Output goes to files, not pipes, so the child cannot block on a full pipe while the test
    // waits for it. O_TRUNC clears the text of the previous run.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    CliRun r;
    // posix_spawn returns an error number, not -1, so any nonzero value is a failure.
    if (posix_spawn(&pid, CLI_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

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
  // The rows share one server and depend on their order: the second reads back the level that the
  // first one set.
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
  // Only the reload row may count; reopen-logs must not trigger the callback.
  EXPECT_EQ(reloads_.load(), 1);

  // Without arguments the help is printed to standard output, yet the exit code is 1.
  const CliRun help = Cli({});
  EXPECT_EQ(help.code, 1);
  EXPECT_TRUE(help.out.starts_with("Control interface for kelvara-vigild\n")) << help.out;
  // An unusable TIMEOUT costs only a warning on the error stream; the command still runs and
  // prints the same help.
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
  // No server was started, so the socket file does not exist and the connect fails with "no such
  // file or directory".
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
    // Only the start is compared here, because for help requests an explanation follows the error.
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
