#pragma once

// The engine's audit log: formatters that turn an audit record into bytes ("native", "json",
// "jsonlegacy", "ocsf") and writers that deliver them ("serial", "concurrent", "https").
// Register puts them all into a registry; writers are created per engine instance and release
// their files when destroyed, since the engine never calls Close.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "tessark/audit_log.h"
#include "tessark/plugin.h"
#include "tessark/registry.h"

namespace tessark::auditlog {

// Writers "serial", "concurrent", "https"; formatters "native", "json", "jsonlegacy", "ocsf".
void Register(Registry& registry);

// Formatters. Stateless and shared; Format may run on many threads at once.

class NativeFormatter : public AuditLogFormatter {
 public:
  // The boundary source defaults to ten random letters per record.
  using BoundaryFn = std::function<std::string()>;
  NativeFormatter();
  explicit NativeFormatter(BoundaryFn boundary);
  vigil::Result<std::string> Format(const AuditLog& log) const override;
  std::string_view MIME() const override { return "application/x-tessark-auditlog-native"; }

 private:
  BoundaryFn boundary_;
};

class JsonFormatter : public AuditLogFormatter {
 public:
  vigil::Result<std::string> Format(const AuditLog& log) const override;
  std::string_view MIME() const override { return "application/json; charset=utf-8"; }
};

class JsonLegacyFormatter : public AuditLogFormatter {
 public:
  vigil::Result<std::string> Format(const AuditLog& log) const override;
  std::string_view MIME() const override { return "application/json; charset=utf-8"; }
};

class OcsfFormatter : public AuditLogFormatter {
 public:
  // Milliseconds since the epoch and the local zone's offset from UTC in seconds, read at every
  // call; replaceable for tests.
  struct Clock {
    std::function<int64_t()> now_millis;
    std::function<int64_t()> utc_offset_seconds;
  };
  OcsfFormatter();
  explicit OcsfFormatter(Clock clock);
  vigil::Result<std::string> Format(const AuditLog& log) const override;
  std::string_view MIME() const override { return "application/json"; }

 private:
  Clock clock_;
};

// The JSON text of one message's details, as the json format writes it.
void AppendMessageDataJson(std::string& out, const AuditLogMessageData& d);

// Reads a record back from its json form: transaction and messages; the parts stay empty and
// the request's args are not restored. Fails with the JSON reader's error.
vigil::Result<AuditLog> ParseJsonLog(std::string_view text);

// Writers.

// Every record appended as one line to one file, or to standard output or error.
class SerialWriter : public AuditLogWriter {
 public:
  SerialWriter() = default;
  ~SerialWriter() override;
  vigil::Status Init(const AuditLogConfig& config) override;
  vigil::Status Write(const AuditLog& log) override;
  vigil::Status Close() override;
  bool Discards() const override { return !writes_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool owns_fd_ = false;
  std::shared_ptr<const AuditLogFormatter> formatter_;
  std::atomic<bool> writes_{false};
};

// Every record in a file of its own under Dir/YYYYMMDD/YYYYMMDD-HHMM/, named
// YYYYMMDD-HHMMSS-<id>, and one index line per record in the target file.
class ConcurrentWriter : public AuditLogWriter {
 public:
  ConcurrentWriter() = default;
  ~ConcurrentWriter() override;
  vigil::Status Init(const AuditLogConfig& config) override;
  vigil::Status Write(const AuditLog& log) override;
  vigil::Status Close() override;
  bool Discards() const override { return !writes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> writes_{false};
  std::mutex mu_;
  int index_fd_ = -1;
  std::string dir_;
  uint32_t dir_mode_ = 0700;
  uint32_t file_mode_ = 0600;
  std::shared_ptr<const AuditLogFormatter> formatter_;
};

// Whether a transaction id may become part of a file name: not empty, no "/", no "..", no
// control characters (NUL included).
bool SafeFileNameID(std::string_view id);

// Every record POSTed to the target URL. Write formats the record and queues it; one background
// thread delivers, so a slow endpoint never holds up the transaction.
class HttpsWriter : public AuditLogWriter {
 public:
  struct Options {
    std::chrono::milliseconds timeout{1000};
    size_t queue_capacity = 1024;
    // How long the destructor keeps delivering what is queued before dropping the rest; the
    // destructor waits for that and for a delivery in progress.
    std::chrono::milliseconds drain_limit{1000};
    // Delivery failures and drops; the default prints them on standard error.
    std::function<void(const vigil::Error&)> on_error;
  };
  HttpsWriter();
  explicit HttpsWriter(Options options);
  ~HttpsWriter() override;
  vigil::Status Init(const AuditLogConfig& config) override;
  vigil::Status Write(const AuditLog& log) override;
  vigil::Status Close() override;
  // The target is fixed by Init, which runs while the instance is built.
  bool Discards() const override { return !state_ || !formatter_; }

  // One POST of body, answered within the time-out: 2xx succeeds, any other status is
  // "unexpected status code %d". Used by the delivery thread; callable directly.
  vigil::Status Deliver(const std::string& body, std::string_view mime);

  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Delivered() const { return delivered_.load(); }
  uint64_t Failed() const { return failed_.load(); }

 private:
  struct State;
  Options options_;
  std::string url_;
  std::shared_ptr<const AuditLogFormatter> formatter_;
  std::unique_ptr<State> state_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace tessark::auditlog
