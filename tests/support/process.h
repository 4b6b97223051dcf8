// Running real programs from a test: one-shot commands whose output is captured, and
// long-running children (daemons, web servers) that are stopped however the test ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vigil::e2e {

// "NAME=value" entries.
using Env = std::vector<std::string>;

struct Command {
  std::vector<std::string> argv;     // argv[0] is a path, or a name looked up in PATH...
  std::string program;               // ...unless this file runs instead (argv[0] stays as given:
                                     // a multi-call program takes its role from it)
  Env env;                           // the program's whole environment...
  bool inherit_env = false;          // ...or added to (and overriding) this process's environment
  bool merge_stderr = false;         // standard error into the captured standard output
  std::string stdin_path;            // standard input from this file; this process's when empty
  std::chrono::seconds timeout{90};  // killed after this; nothing waits forever on a child
};

struct RunResult {
  int code = -1;  // exit status, 128 + signal number when killed, -1 when it did not start
  std::string out, err;
};

// Runs the command to its end with standard output and error captured through files in scratch
// (an existing directory; empty: the output is dropped).
RunResult RunCommand(const Command& cmd, const std::filesystem::path& scratch);

// A child process that runs until it is stopped: standard output and error appended to one file,
// optionally in a process group of its own (a web server's master and workers go down together).
// The destructor stops it.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path) with `env` added to this process's environment; false when it cannot
  // be started.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& out,
             const Env& env = {}, bool own_group = false);

  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // True while the child runs (reaps it when it has ended).
  bool Alive();
  void Signal(int sig) const;
  // Waits for the end: its exit status (128 + signal number when killed), or nothing when it
  // still runs after the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends `sig` (to the whole group when it has one), waits up to `grace`, then kills; the exit
  // status as Wait gives it, -1 when nothing was running.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<int> status_;  // once reaped by Alive
};

}  // namespace vigil::e2e
