#pragma once

// The engine's own levelled debug log, separate from the daemon's logging. Loggers are immutable
// values: With, WithLevel and WithOutput return new loggers. Events below the logger's level are
// no-ops that cost one comparison; callers that must prepare values ask IsEnabled first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tessark::debuglog {

enum class Level : int8_t {
  kNoLog = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 9,
};

// NOLOG, ERROR, WARN, INFO, DEBUG (4 to 8), TRACE, or UNKNOWN.
std::string_view LevelName(Level l);
inline bool Valid(Level l) { return static_cast<int>(l) >= 0 && static_cast<int>(l) <= 9; }

// Where lines go. Write receives one whole line and must write it with one call.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// "" discards, "/dev/stdout" and "/dev/stderr" are the process's streams, any other path a file
// opened for appending (created with mode 0600: it holds request data).
vigil::Result<std::shared_ptr<Output>> OpenOutput(const std::string& path);

// Writes one line for a level, a message and the field text.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual void Print(Level level, std::string_view msg, std::string_view fields) const = 0;
};
using PrinterFactory = std::function<std::shared_ptr<const Printer>(std::shared_ptr<Output>)>;

// The line writer: local "2006/01/02 15:04:05 [LEVEL] msg fields" and a line end, written with
// one call under the printer's lock.
std::shared_ptr<const Printer> DefaultPrinter(std::shared_ptr<Output> out);

class Event {
 public:
  Event() = default;
  bool IsEnabled() const { return printer_ != nullptr; }
  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Bool(std::string_view key, bool value);
  Event& Err(const vigil::Error& err);
  // Ends the event; an empty message prints nothing.
  void Msg(std::string_view msg);

 private:
  friend class Logger;
  Event(const Printer* printer, Level level, std::string_view fields)
      : printer_(printer), level_(level), fields_(fields) {}
  const Printer* printer_ = nullptr;
  Level level_ = Level::kNoLog;
  std::string fields_;
};

// Appends a quoted, escaped text field (" key=\"value\"") to a field text.
void AppendStrField(std::string& fields, std::string_view key, std::string_view value);

class Logger {
 public:
  // A logger that prints nothing: discarding printer, the default factory, level NOLOG.
  Logger();

  Event Error() const { return Start(Level::kError); }
  Event Warn() const { return Start(Level::kWarn); }
  Event Info() const { return Start(Level::kInfo); }
  Event Debug() const { return Start(Level::kDebug); }
  Event Trace() const { return Start(Level::kTrace); }

  bool Enabled(Level l) const {
    return static_cast<int>(level_) >= static_cast<int>(l) && l != Level::kNoLog;
  }
  Level level() const { return level_; }

  // Context fields, formatted like event fields and printed before them.
  Logger WithStr(std::string_view key, std::string_view value) const;
  Logger WithInt(std::string_view key, int64_t value) const;
  Logger WithLevel(Level level) const;
  Logger WithOutput(std::shared_ptr<Output> out) const;
  Logger WithPrinterFactory(PrinterFactory factory) const;

 private:
  Event Start(Level l) const {
    if (!Enabled(l)) return Event();
    return Event(printer_.get(), l, fields_);
  }
  std::shared_ptr<const Printer> printer_;
  std::shared_ptr<const PrinterFactory> factory_;
  Level level_ = Level::kNoLog;
  std::string fields_;
};

// Local time as "2006/01/02 15:04:05".
std::string FormatLocalTime(int64_t unix_seconds);

}  // namespace tessark::debuglog
