// The real daemon as the end-to-end tests run it: on a demo configuration of its own
// (scripts/demo-config) below a test directory, every socket and file inside it, its output in
// one log that a test reads, and "ready" decided by a line of that log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace vigil::e2e {

// The daemon's line once every service listens (at debug level).
inline constexpr std::string_view kReadyLine = "main: vigild is ready";

// Writes the demo configuration into dir (created when missing); `env` goes to the script
// (VIGIL_DEMO_SPLASH_IPSET=...). False when the script fails.
bool DemoConfig(const std::filesystem::path& dir, const Env& env = {});

struct DaemonOptions {
  std::string level = "debug";         // -loglevel; empty: the daemon's default
  Env env;                             // added to the environment
  std::string ready_line{kReadyLine};  // empty: ready once the WAF socket exists
  std::chrono::seconds limit{60};      // for becoming ready
  std::filesystem::path binary;        // empty: this build's daemon
  std::filesystem::path log;           // empty: <dir>/daemon.out
};

// The daemon on the demo configuration in dir (VIGILD_ROOT=dir/root, -f dir/vigild.conf,
// -log2stdout), its output appended to dir/daemon.out (or the start's own log) across restarts.
// The destructor stops it.
class Daemon {
 public:
  explicit Daemon(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Starts the daemon and waits until it is ready: false when it ended or the time passed first.
  bool Start(const DaemonOptions& options = {});
  // Sends the signal and waits (up to 30 s, then kills); the exit status, -1 when not running.
  int Stop(int sig = SIGTERM);

  pid_t pid() const { return process_.pid(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path Conf() const { return dir_ / "vigild.conf"; }
  std::filesystem::path Root() const { return dir_ / "root"; }
  std::filesystem::path WafSocket() const { return dir_ / "run/waf.sock"; }
  std::filesystem::path LogPath() const { return log_.empty() ? dir_ / "daemon.out" : log_; }
  // The whole log, and the part written since the last start.
  std::string Log() const;
  std::string LogSinceStart() const;
  // Waits until the log of the current run holds the text.
  bool WaitLog(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path dir_;
  Process process_;
  std::filesystem::path log_;
  size_t mark_ = 0;  // log size when the current run started
};

// Runs the control program `cli` against the daemon whose VIGILD_ROOT is root, with TIMEOUT (s)
// and nothing else in its environment; output captured through files in scratch.
RunResult Cli(const std::filesystem::path& root, const std::vector<std::string>& args,
              const std::filesystem::path& scratch, int timeout_seconds = 30);

}  // namespace vigil::e2e
