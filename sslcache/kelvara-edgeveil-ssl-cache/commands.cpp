/*
 * Runs a program to its end and returns its standard output, standard error and exit state in one
 * CommandOutput. Two pipes carry the child's output, a poll loop drains them until both are
 * closed, and the child is waited for after that. RealCommands wraps this in a callable that puts
 * a root directory in front of the program path.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"

extern char** environ;

namespace sslcache::app {

using vigil::Error;

namespace {

CommandOutput Run(const std::string& path, const std::vector<std::string>& args) {
  CommandOutput r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.error = Error::Op("pipe", errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error = Error::Op("pipe", errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  // The pointers borrow from path and args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Has to follow the dup2 steps: file actions run in order, and this one closes the pipe ends
  // they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write ends are closed next; while it held them, read would never report end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.error = Error::Path("fork/exec", path, rc);
    return r;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together, because a child blocked on a full standard error pipe would
  // never finish its standard output.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = Error::Op("wait", errno);
      return r;
    }
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
    // Status 3 gives exited true, exit_code 3 and the error "exit status 3"; a signal leaves
    // exited false.
    if (r.exit_code != 0) r.error = Error(fmt::format("exit status {}", r.exit_code));
  } else {
    r.error = Error(fmt::format("signal: {}", fsys::SignalName(WTERMSIG(status))));
  }
  return r;
}

}  // namespace

CommandFactory RealCommands(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return [root](const std::string& path, const std::vector<std::string>& args) {
    return Run(root + path, args);
  };
}

}  // namespace sslcache::app
