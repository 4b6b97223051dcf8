/*
 * Finds an external program and runs it with one argument under a deadline, gathering what it
 * prints. ResolveProgram turns a name into a path; RunInspector takes such a path and searches
 * nothing itself. A run spawns the program on a pipe, drains the pipe until it closes or time is
 * up, then reaps the process. One deadline, fixed at the start, governs both waits. A program that
 * cannot be started is an error, while one that is killed is a result with `finished` false.
 */
#include "tessark/internal/operators/inspect.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tessark::operators {
namespace {

// stat follows symbolic links, so a link to a program passes. Directories usually have the execute
// bit too, hence the test for a regular file.
bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

vigil::Result<std::string> ResolveProgram(std::string_view program, std::string_view path_env) {
  if (program.empty()) return vigil::Fail("exec: no command");
  if (program.find('/') != std::string_view::npos) return std::string(program);
  size_t start = 0;
  // The "<=" gives an empty last entry its turn. For "/a:" the entries are "/a" and, with start at
  // 3 and the size 3, an empty one; start then becomes 4 and the loop ends.
  while (start <= path_env.size()) {
    size_t colon = path_env.find(':', start);
    if (colon == std::string_view::npos) colon = path_env.size();
    std::string_view dir = path_env.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (!IsExecutableFile(candidate)) continue;
    // Tested only after the program was found there, so a relative entry without it is passed
    // over. A hit ends the search with an error even if a later directory has the program.
    if (dir[0] != '/') {
      return vigil::Failf("exec: \"{}\": cannot run executable found relative to current directory",
                          program);
    }
    return candidate;
  }
  return vigil::Failf("exec: \"{}\": executable file not found in $PATH", program);
}

vigil::Result<InspectResult> RunInspector(const std::string& program, std::string_view arg,
                                          const std::vector<std::string>& env,
                                          std::chrono::milliseconds timeout, size_t keep) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(vigil::Error::Op("pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Nothing else of the daemon's (sockets, rule files) reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // argv needs a terminated, writable string, and a string_view promises neither.
  std::string arg_copy(arg);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), arg_copy.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The program starts with default signal handling and nothing blocked, whatever the daemon's
  // threads have set up for themselves.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the failure below is built from rc and not
  // from errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or the read below would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected(vigil::Error::Path("fork/exec", program, rc));
  }

  InspectResult result;
  bool killed = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // What is left is cut to whole milliseconds, so under 1ms counts as expired. A poll that times
    // out returns 0 and comes back here, which makes this the one place where the loop gives up.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed its end
    size_t room = keep > result.output.size() ? keep - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(fds[0]);

  // Output closed before the deadline: wait for the exit within what is left of it.
  int status = 0;
  while (true) {
    // Without a kill this only looks, once a millisecond, so that the deadline still holds for a
    // program that closed its output but runs on. After SIGKILL the end is certain and the wait
    // may block.
    pid_t w = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      usleep(1000);
    }
  }
  // A program ended by a signal has no exit status, so it too stays unfinished with status -1.
  if (!killed && WIFEXITED(status)) {
    result.finished = true;
    result.exit_status = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace tessark::operators
