/*
 * Starts programs with posix_spawn and collects them by polling waitpid against a deadline.
 * RunCommand and Process both go through SpawnWith and WaitFor: the first stays with its child to
 * the end and reads its output files afterwards, the second keeps the pid between calls. In
 * Process a pid of -1 means that there is nothing to signal or wait for. Whichever call reaps the
 * child must set it, because the kernel may hand a reaped pid to an unrelated process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include "tests/support/files.h"

extern char** environ;

namespace vigil::e2e {
namespace {

using namespace std::chrono_literals;

// Folds a wait status into one number as a shell does: exit 3 gives 3, death by SIGKILL gives 128
// + 9 = 137. A program that itself exits with 137 looks the same.
int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// This process's environment with the entries of `extra` added or replaced.
Env Merged(const Env& extra) {
  // A name keeps the place of its first appearance but takes its last value: A=1, B=2 with an
  // extra A=3 gives A=3, B=2.
  std::map<std::string, std::string> by_name;
  Env order;
  auto put = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!by_name.contains(name)) order.push_back(name);
    by_name[name] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& e : extra) put(e);
  Env out;
  for (const auto& name : order) out.push_back(by_name[name]);
  return out;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged until the
// spawn has returned. The closing null ends the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns without fork: the test process has threads (and sanitizer runtimes), and only the
// spawn's own file actions run in the child.
pid_t SpawnWith(std::vector<std::string> argv, Env env, posix_spawn_file_actions_t* actions,
                bool own_group, const std::string& program = {}) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets Signal and Stop address the group as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.empty() ? args[0] : program.c_str(), actions, &attr,
                              args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// waitpid with a deadline; the status, or nothing when the child still runs.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return StatusCode(status);
    // An error such as ECHILD counts as an end with status -1, not as "still running", so callers
    // do not go on to kill a pid that is no longer theirs.
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so a limit of 0 still polls once; Alive depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

RunResult RunCommand(const Command& cmd, const std::filesystem::path& scratch) {
  RunResult r;
  // Without a scratch directory the output goes nowhere.
  const std::string out = scratch.empty() ? "/dev/null" : (scratch / "run.out").string();
  const std::string err = scratch.empty() ? "/dev/null" : (scratch / "run.err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cmd.stdin_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 0, cmd.stdin_path.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (cmd.merge_stderr) {
    // File actions run in order, so descriptor 1 already is the output file here. Both streams
    // then share one file offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const pid_t pid =
      SpawnWith(cmd.argv, cmd.inherit_env ? Merged(cmd.env) : cmd.env, &fa, false, cmd.program);
  posix_spawn_file_actions_destroy(&fa);
  if (pid < 0) return r;
  auto status = WaitFor(pid, cmd.timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child, so a timed-out command normally reports 137.
    status = WaitFor(pid, 10s);
  }
  r.code = status.value_or(-1);
  if (!scratch.empty()) {
    r.out = ReadFile(out);
    if (!cmd.merge_stderr) r.err = ReadFile(err);
  }
  return r;
}

Process::~Process() { Stop(); }

// The source is left with pid -1, so its destructor stops nothing.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped first; overwriting its pid would leave it running with
    // nobody to reap it.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = other.status_;
  }
  return *this;
}

bool Process::Start(const std::vector<std::string>& argv, const std::filesystem::path& out,
                    const Env& env, bool own_group) {
  Stop();
  status_.reset();
  group_ = own_group;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the output of earlier runs when the same file is used for a restart.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_ = SpawnWith(argv, Merged(env), &fa, own_group);
  posix_spawn_file_actions_destroy(&fa);
  return pid_ > 0;
}

bool Process::Alive() {
  if (pid_ <= 0) return false;
  if (auto s = WaitFor(pid_, 0ms)) {
    status_ = *s;
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(group_ ? -pid_ : pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  // After the end was seen, repeated calls give the stored status; nothing when no child was ever
  // started.
  if (pid_ <= 0) return status_;
  auto s = WaitFor(pid_, limit);
  if (s) {
    status_ = *s;
    pid_ = -1;
  }
  return s;
}

int Process::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_.value_or(-1);
  Signal(sig);
  auto s = WaitFor(pid_, grace);
  if (!s) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    s = WaitFor(pid_, 10s);
  } else if (group_) {
    ::kill(-pid_, SIGKILL);  // a child that outlived the group's leader
  }
  pid_ = -1;
  status_ = s.value_or(-1);
  return *status_;
}

}  // namespace vigil::e2e
