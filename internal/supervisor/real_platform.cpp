/*
 * Runs programs and handles files for the supervisor directly through POSIX calls. A program run
 * goes through spawning, draining the output and waiting, in that order, and comes back as one
 * result holding both the output and the failure. File operations turn errno into an error that
 * names the operation and the path. The classes hold no state of their own; callers reach them
 * through the two factory functions at the end.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal/logging/logging.h"
#include "internal/supervisor/runner.h"

// The spawned programs get the daemon's own environment through this.
extern char** environ;

namespace vigil::supervisor {

namespace {

// Go's text for a signal that ended a program ("signal: killed").
std::string SignalText(int sig) {
  // The common signals are spelled out because strsignal's wording differs (glibc says "Killed")
  // and can follow the locale.
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    default: {
      const char* s = strsignal(sig);
      return s ? std::string(s) : "signal " + std::to_string(sig);
    }
  }
}

class RealCommands final : public CommandRunner {
 public:
  CmdResult Run(const std::string& name, const std::vector<std::string>& args) override {
    CmdResult r = Exec(name, args);
    // The argument list is joined only when tracing is on, so a normal run does not pay for it.
    if (logging::Enabled(logging::Level::kTrace)) {
      std::string joined;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
      }
      logging::LogTrace("supervisor: exec '{} {}' -> out='{}' err={}", name, joined,
                        CutForLog(r.out), r.ok() ? std::string("<nil>") : r.err.error().text());
    }
    return r;
  }

 private:
  static CmdResult Exec(const std::string& name, const std::vector<std::string>& args) {
    CmdResult r;
    // Runner::Open passes an empty name when apachectl was not found; that becomes an ordinary
    // failed result here.
    if (name.empty()) {
      r.err = Fail("exec: no command");
      return r;
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs started elsewhere at the same time. The
    // dup2 copies made for this child do not carry the flag, so they survive its exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      r.err = Fail(Error::Op("pipe", errno));
      return r;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A program that reads its standard input gets end of file at once instead of waiting for
    // input.
    if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // The daemon holds sockets and files the platform tools must not inherit.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // argv points into `name` and `args` without copying, so both must outlive the spawn call. The
    // first entry is the program name and the null pointer ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // A name without a slash is looked up in PATH; "/usr/sbin/plesk" is run exactly as given.
    const bool bare = name.find('/') == std::string::npos;
    int rc = bare ? posix_spawnp(&pid, name.c_str(), &fa, nullptr, argv.data(), environ)
                  : posix_spawn(&pid, name.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading: while it stays open, the loop below
    // would never see end of file.
    close(fds[1]);
    if (devnull >= 0) close(devnull);
    if (rc != 0) {
      close(fds[0]);
      if (bare && rc == ENOENT) {
        r.err = Fail("exec: \"" + name + "\": executable file not found in $PATH");
      } else {
        r.err = Fail(Error::Path("fork/exec", name, rc));
      }
      return r;
    }
    char buf[4096];
    // The output is drained before waitpid, because a child that fills the pipe blocks until
    // someone reads and would then never exit.
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        r.out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        r.err = Fail(Error::Op("wait", errno));
        return r;
      }
    }
    // Exit status 0 leaves `err` as success; a program that exits with 3 gives "exit status 3",
    // and its output is kept.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      r.err = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      r.err = Fail("signal: " + SignalText(WTERMSIG(status)));
    }
    return r;
  }
};

class RealFS final : public FileSystem {
 public:
  // A dangling symbolic link exists too: it can be examined and removed, and a web server that
  // includes it would fail on it.
  Result<bool> Exists(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means a parent of the path is a plain file, so nothing can exist below it. Other
    // causes, such as a denied search permission, are returned as failures.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(Error::Path("stat", path, errno));
  }
  Result<std::string> ReadFile(const std::string& path) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Path("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        close(fd);
        return Fail(Error::Path("read", path, err));
      }
    }
    close(fd);
    return out;
  }
  // Removes a file, a link or an empty directory. rmdir is tried only after unlink answers with a
  // code used for directories, and if it fails too, the error reported is unlink's.
  Status Remove(const std::string& path) override {
    if (unlink(path.c_str()) == 0) return {};
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (rmdir(path.c_str()) == 0) return {};
    }
    return Fail(Error::Path("remove", path, err));
  }
  Status Symlink(const std::string& oldname, const std::string& newname) override {
    if (symlink(oldname.c_str(), newname.c_str()) == 0) return {};
    return Fail(Error::Path("symlink " + oldname, newname, errno));
  }
  // A new file gets exactly `mode`, whatever the process's umask: web servers and the fronting
  // proxy read these files under their own users.
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    // An existing file is truncated in place and so keeps its owner and mode. Only when it is
    // missing does the second open create it.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // With O_EXCL, a file that appears between the two opens makes the call fail with EEXIST, so
      // fchmod below touches only a file created here.
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0 && fchmod(fd, mode) != 0) {
        int err = errno;
        close(fd);
        return Fail(Error::Path("chmod", path, err));
      }
    }
    if (fd < 0) return Fail(Error::Path("open", path, errno));
    size_t off = 0;
    // write may take only part of the data: if 4096 of 10000 bytes go out, the next turn starts at
    // offset 4096 with 5904 left.
    while (off < data.size()) {
      ssize_t n = write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return Fail(Error::Path("write", path, err));
      }
      off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(fd) != 0) return Fail(Error::Path("close", path, errno));
    return {};
  }
};

}  // namespace

// Lengths are in bytes. An output of 200 stays whole; one of 1000 becomes 100 + 5 + 100 = 205.
std::string CutForLog(std::string_view out) {
  if (out.size() <= 200) return std::string(out);
  std::string s(out.substr(0, 100));
  s += "[cut]";
  s += out.substr(out.size() - 100);
  return s;
}

std::shared_ptr<CommandRunner> NewRealCommands() { return std::make_shared<RealCommands>(); }
std::shared_ptr<FileSystem> NewRealFS() { return std::make_shared<RealFS>(); }

}  // namespace vigil::supervisor
