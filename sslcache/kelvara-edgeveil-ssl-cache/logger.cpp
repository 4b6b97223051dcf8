/*
 * Carries the process log's lines to a trace file, the system log or standard error, and keeps the
 * latest ones for error reports. ConfigureLogging picks the destination, builds a Logger over it
 * and installs that as the log's output. Logger::Write then stores a breadcrumb while reporting is
 * on and forwards the line. The capture methods turn a failure into a JSON event with those
 * breadcrumbs and hand it to the transport. The mutex guards the enabled flag and the breadcrumbs;
 * the remaining members are filled in by New before it returns the Logger.
 */
#include "sslcache/kelvara-edgeveil-ssl-cache/logger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "sslcache/level/level.h"

#ifndef SSLCACHE_BUILD_VERSION
#define SSLCACHE_BUILD_VERSION "1.46.0"
#endif
#ifndef SSLCACHE_SENTRY_DSN
#define SSLCACHE_SENTRY_DSN ""
#endif

namespace sslcache::app {

const char* const kBuildVersion = SSLCACHE_BUILD_VERSION;
const char* const kBuiltInDsn = SSLCACHE_SENTRY_DSN;

using vigil::Error;
using vigil::Result;
using vigil::Status;

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A trace file, closed with the Logger that owns it.
class FileWriter : public fsys::Writer {
 public:
  FileWriter(int fd, std::string name) : fd_(fd), out_(fd, std::move(name)) {}
  ~FileWriter() override { ::close(fd_); }
  Status Write(std::string_view data) override { return out_.Write(data); }

 private:
  int fd_;
  fsys::FdWriter out_;
};

// Logger owns its destination through a unique_ptr, while fsys::Stderr() hands out a reference to
// a shared writer, so this small forwarder is what gets owned and deleted.
class StderrWriter : public fsys::Writer {
 public:
  Status Write(std::string_view data) override { return fsys::Stderr().Write(data); }
};

}  // namespace

// ---- system log ----

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::vector<std::string> paths,
                                                         int priority, std::string tag) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(paths), priority, std::move(tag)));
  if (auto st = w->Connect(); !st) return std::unexpected(st.error());
  return w;
}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status SyslogWriter::Connect() {
  // Write also calls this to reconnect, so the old socket goes first. If no path accepts, fd_
  // stays -1 and Send fails at once.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (const auto& path : paths_) {
    sockaddr_un addr{};
    // Leaves room for the closing null byte, which the zeroed addr supplies: with the 108 bytes of
    // sun_path on Linux, the longest usable path has 107.
    if (path.size() >= sizeof(addr.sun_path)) continue;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A connect fails when the socket type differs from the listener's, so each path is tried with
    // a new socket of either type.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        fd_ = fd;
        return {};
      }
      ::close(fd);
    }
  }
  return vigil::Fail("Unix syslog delivery error");
}

Status SyslogWriter::Send(const std::string& line) {
  if (fd_ < 0) return vigil::Fail("Unix syslog delivery error");
  size_t off = 0;
  while (off < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A stream socket
    // may take only part of the line, hence the loop over the offset.
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Op("write", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status SyslogWriter::Write(std::string_view message) {
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  // The day is padded with a space, "Mar  5" or "Mar 15", which keeps the time stamp at 15
  // characters.
  std::string line =
      fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}", priority_, kMonths[lt.tm_mon],
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, tag_, ::getpid(), message);
  if (line.back() != '\n') line.push_back('\n');
  // One retry: the whole line is sent again over the new connection, and a second failure goes to
  // the caller.
  if (Send(line)) return {};
  if (auto st = Connect(); !st) return st;
  return Send(line);
}

// ---- Logger ----

Result<std::unique_ptr<Logger>> Logger::New(std::unique_ptr<fsys::Writer> next,
                                            const ClientOptions& options,
                                            std::chrono::milliseconds flush_timeout,
                                            size_t breadcrumb_limit) {
  auto logger = std::make_unique<Logger>();
  // Without an address transport_ stays null, and the capture methods return early even when
  // reporting is enabled.
  if (!options.dsn.empty()) {
    auto ep = vigil::sentry::ParseDsn(options.dsn);
    if (!ep) return std::unexpected(ep.error());
    logger->transport_ = std::make_unique<vigil::sentry::Transport>(
        *ep, fmt::format("kelvara-edgeveil-ssl-cache/{}", options.release));
  }
  logger->next_ = std::move(next);
  logger->options_ = options;
  logger->flush_timeout_ = flush_timeout;
  logger->breadcrumb_limit_ = breadcrumb_limit;
  return logger;
}

Logger::~Logger() {
  // The process log must not keep writing into a destroyed Logger.
  if (&level::Output() == this) level::SetOutput(nullptr);
}

Status Logger::Write(std::string_view line) {
  // Saved before forwarding, so a line whose write fails still appears in reports. The lock is
  // released again before the destination is called.
  SaveBreadcrumb(line);
  if (!next_) return {};
  return next_->Write(line);
}

void Logger::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}

bool Logger::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Logger::SaveBreadcrumb(std::string_view text) {
  std::lock_guard lock(mu_);
  // Reads the field directly; enabled() would lock the same non-recursive mutex a second time.
  if (!enabled_) return;
  breadcrumbs_.push_back({{"timestamp", vigil::sentry::Timestamp(std::chrono::system_clock::now())},
                          {"type", "Log"},
                          {"level", "info"},
                          {"message", std::string(text)}});
  while (breadcrumbs_.size() > breadcrumb_limit_) breadcrumbs_.pop_front();
}

nlohmann::json Logger::Event(std::string_view level, std::string_view type,
                             std::string_view value) {
  nlohmann::json exception = {{"type", type}, {"value", value}};
  if (options_.attach_stacktrace) {
    exception["stacktrace"] = {{"frames", vigil::sentry::StackFrames(2)}};
  }
  nlohmann::json ev = {
      {"event_id", vigil::sentry::NewEventId()},
      {"timestamp", vigil::sentry::Timestamp(std::chrono::system_clock::now())},
      {"level", level},
      {"platform", "native"},
      {"release", options_.release},
      {"exception", {{"values", nlohmann::json::array({exception})}}},
  };
  // Locked just for copying the breadcrumbs. Callers must not hold mu_ here.
  std::lock_guard lock(mu_);
  ev["breadcrumbs"] = {{"values", nlohmann::json(breadcrumbs_)}};
  return ev;
}

void Logger::CaptureError(const Error& err) {
  if (!enabled() || !transport_) return;
  // Log text may hold bytes that are not valid UTF-8. The default dump would throw on them; the
  // replace handler substitutes them.
  transport_->Send(Event("error", "error", err.text())
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Logger::CapturePanic(std::string_view what) {
  if (!enabled() || !transport_) return;
  transport_->Send(
      Event("fatal", "panic", what).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Unlike CaptureError, this waits, since the process may end before a background delivery is
  // done.
  transport_->Flush(flush_timeout_);
}

std::unique_ptr<Logger> ConfigureLogging(const std::string& trace_path, bool reporting,
                                         const LoggingSetup& setup) {
  std::unique_ptr<fsys::Writer> dest;
  if (!trace_path.empty()) {
    int fd = ::open(trace_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      level::Fatalf("failed to create trace file: {}\n", Error::Path("open", trace_path, errno));
    }
    level::SetLevel(level::kTrace);
    dest = std::make_unique<FileWriter>(fd, trace_path);
  } else if (auto sys = SyslogWriter::Dial(setup.syslog_paths, 5, setup.tag)) {
    // SyslogWriter puts its own time stamp on the line, so the log's prefix would repeat it.
    level::SetPrefix(false);
    dest = std::move(*sys);
  } else {
    dest = std::make_unique<StderrWriter>();
  }
  auto logger = Logger::New(std::move(dest), ClientOptions{setup.dsn, true, kBuildVersion},
                            std::chrono::seconds(3), 10);
  // The destination has already been moved into New, so the substitute Logger has none. It is not
  // installed as the log's output either.
  if (!logger) {
    level::Error(logger.error().text());
    return std::make_unique<Logger>();
  }
  (*logger)->SetEnabled(reporting);
  // The Logger's destructor undoes this, so the caller must hold the returned object for as long
  // as lines should reach the destination.
  level::SetOutput(logger->get());
  return std::move(*logger);
}

}  // namespace sslcache::app
