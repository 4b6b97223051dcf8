#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sentry/sentry.h"
#include "sslcache/fsys/fsys.h"

// Where the service's log lines go (a trace file, the system log or standard error) and the
// error reporting behind them.
namespace sslcache::app {

// The builder's version, sent with error reports and logged at start.
extern const char* const kBuildVersion;
// The error-reporting address fixed at build time; empty means reporting off.
extern const char* const kBuiltInDsn;

// Lines for the local system log, written the way syslog daemons read them from a Unix socket:
// "<5>Jan  2 15:04:05 tag[pid]: message" (priority 5: facility 0, severity notice). glibc's
// syslog() cannot send facility 0, so the line is written by hand.
class SyslogWriter : public fsys::Writer {
 public:
  // Connects to the first socket path that accepts a datagram or stream connection.
  static vigil::Result<std::unique_ptr<SyslogWriter>> Dial(std::vector<std::string> paths,
                                                           int priority, std::string tag);
  ~SyslogWriter() override;
  // Sends one line; reconnects once when the socket failed.
  vigil::Status Write(std::string_view message) override;

 private:
  SyslogWriter(std::vector<std::string> paths, int priority, std::string tag)
      : paths_(std::move(paths)), priority_(priority), tag_(std::move(tag)) {}
  vigil::Status Connect();
  vigil::Status Send(const std::string& line);

  std::vector<std::string> paths_;
  int priority_;
  std::string tag_;
  int fd_ = -1;
};

struct ClientOptions {
  std::string dsn{};
  bool attach_stacktrace = true;
  std::string release{};
};

// The writer behind the process log in the service: every line becomes a breadcrumb for error
// reports (the last `breadcrumb_limit`), then goes on to the destination.
class Logger : public fsys::Writer {
 public:
  // Fails when the reporting client cannot be created (a malformed address). `next` may be
  // null for a Logger that only reports.
  static vigil::Result<std::unique_ptr<Logger>> New(std::unique_ptr<fsys::Writer> next,
                                                    const ClientOptions& options,
                                                    std::chrono::milliseconds flush_timeout,
                                                    size_t breadcrumb_limit);
  // A Logger with reporting off and no destination.
  Logger() = default;
  ~Logger() override;

  vigil::Status Write(std::string_view line) override;
  void SaveBreadcrumb(std::string_view text);
  // Sends the error as an exception event, when reporting is on.
  void CaptureError(const vigil::Error& err);
  // Reports an unrecoverable failure with the current stack and waits for its delivery (at most
  // the flush time-out), when reporting is on. The caller then lets the failure go on.
  void CapturePanic(std::string_view what);

  void SetEnabled(bool on);
  bool enabled() const;

 private:
  nlohmann::json Event(std::string_view level, std::string_view type, std::string_view value);

  std::unique_ptr<fsys::Writer> next_;
  std::unique_ptr<vigil::sentry::Transport> transport_;  // null: events are dropped
  ClientOptions options_;
  std::chrono::milliseconds flush_timeout_{3000};
  size_t breadcrumb_limit_ = 10;
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::deque<nlohmann::json> breadcrumbs_;
};

// What configuring the service's log needs of the host, replaceable in tests.
struct LoggingSetup {
  std::vector<std::string> syslog_paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  std::string tag = "kelvara-edgeveil-ssl-cache";
  std::string dsn = kBuiltInDsn;
};

// Chooses the destination (the trace file, else the system log, else standard error), the
// threshold and the prefix, creates the Logger and makes it the process log's output. A trace
// file that cannot be opened ends the process with status 1.
std::unique_ptr<Logger> ConfigureLogging(const std::string& trace_path, bool reporting,
                                         const LoggingSetup& setup = {});

}  // namespace sslcache::app
