#include "sslcache/kelvara-edgeveil-ssl-cache/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "pkg/base/text.h"
#include "sslcache/agent/agent.h"
#include "sslcache/cli/cli.h"
#include "sslcache/level/level.h"
#include "sslcache/options/options.h"
#include "sslcache/sslcache/pem.h"
#include "sslcache/sslcache/sslcache.h"

namespace sslcache::app {

using namespace std::chrono_literals;
using vigil::Error;
using vigil::Result;
using vigil::Status;

void Stop::Announce() {
  {
    std::lock_guard lock(mu_);
    announced_ = true;
  }
  cv_.notify_all();
}

bool Stop::Announced() const {
  std::lock_guard lock(mu_);
  return announced_;
}

bool Stop::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return announced_; });
}

CacheFileOps CacheFileOps::Real() {
  CacheFileOps ops;
  ops.chown = [](int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid) == 0 ? 0 : errno; };
  ops.write = [](int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  };
  ops.close = [](int fd) { return ::close(fd) == 0 ? 0 : errno; };
  ops.chtimes = [](const std::string& path, const fsys::Time& mtime) {
    timespec times[2] = {{0, UTIME_NOW}, {mtime.sec, mtime.nsec}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
  };
  ops.rename = [](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return ops;
}

namespace {

// Writes each piece with the rebuild's write operation.
class OpsWriter : public fsys::Writer {
 public:
  OpsWriter(const CacheFileOps& ops, int fd, std::string name)
      : ops_(ops), fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override {
    if (int e = ops_.write(fd_, data); e != 0)
      return std::unexpected(Error::Path("write", name_, e));
    return {};
  }

 private:
  const CacheFileOps& ops_;
  int fd_;
  std::string name_;
};

// Hands what is written to the process log as lines.
class LogWriter : public fsys::Writer {
 public:
  Status Write(std::string_view data) override {
    level::Print(data);
    return {};
  }
};

// Waits for the first SIGINT or SIGTERM (blocked in every thread) and announces the stop;
// later signals change nothing.
class SignalThread {
 public:
  explicit SignalThread(Stop& stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sig_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this, &stop] { Loop(stop); });
  }
  ~SignalThread() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    thread_.join();
    ::close(sig_fd_);
    ::close(wake_fd_);
  }

 private:
  void Loop(Stop& stop) {
    bool seen = false;
    for (;;) {
      pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(sig_fd_, &info, sizeof(info)) != sizeof(info)) continue;
      if (seen) continue;
      seen = true;
      level::Infof("received signal {}", fsys::SignalName(static_cast<int>(info.ssi_signo)));
      stop.Announce();
    }
  }

  int sig_fd_ = -1;
  int wake_fd_ = -1;
  std::jthread thread_;
};

}  // namespace

Service::Service(ServiceEnv env) : env_(std::move(env)) {
  if (!env_.make_ssl_cache) {
    env_.make_ssl_cache = [this](const Panel& p, const fsys::Time& t, const std::string& path) {
      return MakeSSLCache(p, t, path);
    };
  }
  if (!env_.get_panel) {
    env_.get_panel = [this] { return GetPanel(env_.panel_env, env_.os_id); };
  }
}

std::unique_ptr<Panel> Service::WaitForPanel(Stop& stop) {
  auto deadline = env_.now() + 24h;
  for (;;) {
    if (auto panel = env_.get_panel()) return panel;
    if (env_.now() > deadline) return nullptr;
    if (env_.wait(stop, 30s)) return nullptr;
  }
}

void Service::CacheUpdateLoop(const Panel& panel, bool once, Stop& stop) {
  fsys::Time last;
  for (;;) {
    Update u = UpdateSSLCache(last, panel);
    if (u.error) level::Errorf("failed to update SSL cache: {}", *u.error);
    if (once) return;
    if (env_.wait(stop, panel.GetInterval())) return;
    last = u.last;
  }
}

Service::Update Service::UpdateSSLCache(const fsys::Time& last, const Panel& panel) {
  auto modified = panel.LastModified();
  if (!modified) return {last, modified.error()};
  level::Debugf("panel last modified: {}, cache last update: {}", fsys::FormatTime(*modified),
                fsys::FormatTime(last));
  if (!(*modified > last)) return {last, std::nullopt};
  auto n = env_.make_ssl_cache(panel, *modified, env_.cache_path);
  if (!n) return {last, Error::Wrap("make and write ssl cache failed", n.error())};
  level::Debugf("ssl cache updated {} certificates at {}", *n, fsys::FormatTime(last));
  return {*modified, std::nullopt};
}

Result<std::string> Service::LoadCertForCache(const std::string& path) const {
  if (path.empty()) return vigil::Fail("empty path");
  // Hosting users can put anything where a certificate should be: only a regular file of a
  // certificate's size that holds PEM certificates or private keys is cached.
  auto text = env_.fs->ReadFile(path, kMaxPemTextBytes);
  if (!text) return std::unexpected(text.error());
  auto pem = ReadPem(*text);
  if (!pem) return vigil::Failf("{}: {}", path, pem.error());
  if (pem->keys == 0 && pem->certificates == 0) {
    return vigil::Failf("{}: no PEM certificate or private key", path);
  }
  std::string out;
  out.reserve(text->size() + text->size() / 16 + 16);
  AppendEscaped(out, *text, false);
  return out;
}

Result<size_t> Service::MakeSSLCache(const Panel& panel, const fsys::Time& panel_time,
                                     const std::string& cache_path) {
  SSLCache cache;
  std::vector<CertPath> records;
  if (auto users = panel.GetUserCertsPath()) {
    records = std::move(*users);
  } else {
    level::Errorf("get user certs path failed: {}", users.error());
  }
  if (auto own = panel.GetPanelCertPath()) {
    records.push_back(std::move(*own));
  } else {
    level::Errorf("get panel certs path failed: {}", own.error());
  }
  for (const auto& r : records) {
    std::string value;
    bool first = true;
    for (const auto& path : r.paths) {
      auto text = LoadCertForCache(path);
      if (!text) {
        level::Error(text.error().text());
        continue;
      }
      if (!first) value.append(kValueSeparator);
      first = false;
      value.append(*text);
    }
    cache.Add(r.domain, std::move(value));
  }
  LogWriter log;
  cache.LoadManuallyAdded(env_.manually_added_path, log);

  const CacheFileOps& ops = env_.ops;
  std::string tmp = cache_path + fsys::NewUuid();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(Error::Wrap("can't create file", Error::Path("open", tmp, errno)));
  }
  if (int e = ops.chown(fd, env_.user.uid, env_.user.gid); e != 0) {
    ops.close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(Error::Path("chown", tmp, e));
  }
  size_t count = cache.size();
  OpsWriter file(ops, fd, tmp);
  Status st = cache.WriteData(file);
  int close_err = ops.close(fd);
  if (st && close_err != 0) st = std::unexpected(Error::Path("close", tmp, close_err));
  if (!st) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error::WrapText(
        fmt::format("can't write temporaty file ({}): {}", tmp, st.error()), st.error()));
  }
  if (int e = ops.chtimes(tmp, panel_time); e != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error::Path("chtimes", tmp, e));
  }
  if (int e = ops.rename(tmp, cache_path); e != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(
        Error(fmt::format("rename {} {}: {}", tmp, cache_path, vigil::ErrnoText(e)),
              vigil::ErrorKind::kNone, e));
  }
  return count;
}

Status WritePID(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error::Path("open", path, errno));
  fsys::FdWriter w(fd, path);
  Status st = w.Write(std::to_string(::getpid()));
  if (::close(fd) != 0 && st) st = std::unexpected(Error::Path("close", path, errno));
  return st;
}

int RunSSLCache(const std::vector<std::string>& args, StartEnv start) {
  // SIGINT and SIGTERM go to the signal thread only: blocked before any thread starts, so that
  // every later thread inherits the mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};

  const fsys::FileSystem& fs = *start.fs;
  agent::ReadResult agent = agent::ReadConfig(fs, agent::kConfigPath);
  if (agent.error) level::Errorf("failed to read kelvar config: {}", *agent.error);

  Config cfg;
  options::Parser parser(start.program_name);
  parser.Value('t', "trace", &cfg.trace, "enable tracing and log to given file and not syslog");
  parser.Value('p', "pidfile", &cfg.pid_file, "Path to PID file", kDefaultPidFile);
  parser.Switch('1', "once", &cfg.once, "Update cache forcibly and exit");
  auto outcome = parser.Parse(args);
  if (int status = parser.Conclude(outcome); status >= 0) return status;
  if (cfg.pid_file == kDefaultPidFile) cfg.pid_file = start.root + kDefaultPidFile;
  auto user = start.get_user(kProxyUser);
  if (!user) level::Fatalf("get user failed: {}", user.error());
  cfg.user = *user;

  std::unique_ptr<Logger> logger = ConfigureLogging(cfg.trace, agent.enable, start.logging);

  std::map<std::string, std::string> os_release = ReadOsRelease(fs);
  ServiceEnv env;
  env.fs = &fs;
  env.panel_env.fs = &fs;
  env.panel_env.command = start.commands;
  env.panel_env.capture_error = [&logger](const Error& e) { logger->CaptureError(e); };
  env.os_id = os_release["ID"];
  env.cache_path = start.root + kCachePath;
  env.manually_added_path = start.root + kManuallyAddedPath;
  env.user = cfg.user;
  Service service(std::move(env));
  if (start.prepare) start.prepare(service);

  auto exiting = [&] {
    level::Info("exiting");
    if (::unlink(cfg.pid_file.c_str()) != 0) level::Infof("Can't remove pid file {}", cfg.pid_file);
  };
  try {
    if (auto st = WritePID(cfg.pid_file); !st) {
      level::Errorf("failed to write PID file: {}", st.error());
    }
    level::Infof("starting, version {}", kBuildVersion);
    level::Infof("running on {}", vigil::base::ToLower(os_release["ID"]));
    Stop stop;
    SignalThread signals(stop);
    std::unique_ptr<Panel> panel = service.WaitForPanel(stop);
    if (!panel) {
      level::Error("failed to detect panel");
    } else {
      level::Infof("panel {} detected", panel->Name());
      if (panel->Name() != "Generic") service.CacheUpdateLoop(*panel, cfg.once, stop);
    }
  } catch (const std::exception& e) {
    exiting();
    logger->CapturePanic(e.what());
    throw;
  } catch (...) {
    exiting();
    logger->CapturePanic("unknown failure");
    throw;
  }
  exiting();
  return 0;
}

}  // namespace sslcache::app
