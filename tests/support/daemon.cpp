/*
 * Runs the daemon and its companion programs as child processes and judges the daemon's state from
 * its log or socket. Start notes the log's size before launching, and LogSinceStart and WaitLog
 * read from that mark, so lines of an earlier run in the same file cannot satisfy a wait for the
 * current one.
 */
#include "tests/support/daemon.h"

#include "tests/support/files.h"

namespace vigil::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool DemoConfig(const fs::path& dir, const Env& env) {
  Command cmd;
  cmd.argv = {(SourceDir() / "scripts/demo-config").string(), dir.string()};
  cmd.env = env;
  cmd.inherit_env = true;
  return RunCommand(cmd, {}).code == 0;
}

bool Daemon::Start(const DaemonOptions& options) {
  const fs::path binary =
      options.binary.empty() ? BuiltProgram("cmd/vigild/kelvara-vigild") : options.binary;
  std::vector<std::string> argv = {binary.string(), "-f", Conf().string(), "-log2stdout"};
  if (!options.level.empty()) argv.insert(argv.end(), {"-loglevel", options.level});
  Env env = options.env;
  env.push_back("VIGILD_ROOT=" + Root().string());
  // This must precede the uses of LogPath() below, which depends on log_.
  log_ = options.log;
  std::error_code ec;
  mark_ = fs::exists(LogPath(), ec) ? fs::file_size(LogPath(), ec) : 0;
  // A socket left by an earlier run would make the first poll report ready too soon.
  if (options.ready_line.empty()) fs::remove(WafSocket(), ec);
  if (!process_.Start(argv, LogPath(), env)) return false;
  // Ready, or ended: whichever comes first.
  bool ready = false;
  // The wait's own result is ignored because it is also true when the process has ended; only
  // `ready` tells the two apart.
  WaitUntil(
      [&] {
        ready = options.ready_line.empty()
                    ? fs::exists(WafSocket())
                    : LogSinceStart().find(options.ready_line) != std::string::npos;
        return ready || !process_.Alive();
      },
      options.limit, 20ms);
  return ready;
}

int Daemon::Stop(int sig) { return process_.Stop(sig, 30s); }

std::string Daemon::Log() const { return ReadFile(LogPath()); }

std::string Daemon::LogSinceStart() const {
  const std::string log = Log();
  // A log now shorter than the mark is returned whole, since substr would throw for a start past
  // the end. With a mark of 5000, a log of 5200 bytes yields its last 200.
  return log.size() >= mark_ ? log.substr(mark_) : log;
}

bool Daemon::WaitLog(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return LogSinceStart().find(text) != std::string::npos; }, timeout, 20ms);
}

RunResult Cli(const fs::path& root, const std::vector<std::string>& args, const fs::path& scratch,
              int timeout_seconds) {
  Command cmd;
  cmd.argv = {BuiltProgram("cmd/cli/cli").string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = {"VIGILD_ROOT=" + root.string(), "TIMEOUT=" + std::to_string(timeout_seconds)};
  return RunCommand(cmd, scratch);
}

}  // namespace vigil::e2e
