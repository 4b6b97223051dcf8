/*
 * Builds log lines from levelled events and writes them to a file descriptor. A Logger holds a
 * printer, a level and context fields already turned into text; an enabled event starts from a
 * copy of that text, appends its own fields and passes the result to the printer in Msg. The
 * printer adds time and level and hands the finished line to an Output. WithOutput is the step
 * that runs the printer factory, so a factory set with WithPrinterFactory has no effect until
 * WithOutput is called after it.
 */
#include "tessark/debuglog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/base/text.h"

namespace tessark::debuglog {
namespace {

// Gives a default Logger a real printer: raising its level with WithLevel alone yields enabled
// events whose lines go nowhere.
class DiscardPrinter : public Printer {
 public:
  void Print(Level, std::string_view, std::string_view) const override {}
};

class FdOutput : public Output {
 public:
  // owned is false for descriptors 1 and 2, so dropping the output leaves the process's streams
  // open.
  FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view line) override {
    // One write per line; a short write of a large line is completed rather than lost.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // An interrupted write is retried with the same remainder; another error drops the rest of
        // the line, and the caller isn't told.
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

class DiscardOutput : public Output {
 public:
  void Write(std::string_view) override {}
};

class LinePrinter : public Printer {
 public:
  explicit LinePrinter(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  void Print(Level level, std::string_view msg, std::string_view fields) const override {
    std::string line = FormatLocalTime(::time(nullptr));
    line += " [";
    line += LevelName(level);
    line += "] ";
    line += msg;
    line += ' ';
    line += fields;
    line += '\n';
    // The line is built before the lock is taken, so threads sharing this printer wait only for
    // the write, and lines needing several writes don't mix.
    std::lock_guard lock(mu_);
    out_->Write(line);
  }

 private:
  std::shared_ptr<Output> out_;
  mutable std::mutex mu_;
};

}  // namespace

std::string_view LevelName(Level l) {
  int v = static_cast<int>(l);
  switch (v) {
    case 0:
      return "NOLOG";
    case 1:
      return "ERROR";
    case 2:
      return "WARN";
    case 3:
      return "INFO";
    case 9:
      return "TRACE";
    default:
      if (v >= 4 && v <= 8) return "DEBUG";
      return "UNKNOWN";
  }
}

vigil::Result<std::shared_ptr<Output>> OpenOutput(const std::string& path) {
  if (path.empty()) return std::shared_ptr<Output>(std::make_shared<DiscardOutput>());
  if (path == "/dev/stdout") return std::shared_ptr<Output>(std::make_shared<FdOutput>(1, false));
  if (path == "/dev/stderr") return std::shared_ptr<Output>(std::make_shared<FdOutput>(2, false));
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by exec. The mode counts only on creation; an existing file keeps its
  // own.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(vigil::Error::Path("open", path, errno));
  return std::shared_ptr<Output>(std::make_shared<FdOutput>(fd, true));
}

std::shared_ptr<const Printer> DefaultPrinter(std::shared_ptr<Output> out) {
  return std::make_shared<LinePrinter>(std::move(out));
}

std::string FormatLocalTime(int64_t unix_seconds) {
  // The broken-down time is cached per thread per second: every debug line and audit record
  // needs it.
  thread_local int64_t cached_second = -1;
  thread_local char cached[64];
  if (unix_seconds != cached_second) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d", (tm.tm_year + 1900) % 10000,
             (tm.tm_mon + 1) % 100, tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100,
             tm.tm_sec % 100);
    cached_second = unix_seconds;
  }
  // Ten date characters, a blank and eight time characters make 19. The remainders above hold
  // columns to their width: year 12024 prints as 2024.
  return std::string(cached, 19);
}

void AppendStrField(std::string& fields, std::string_view key, std::string_view value) {
  // Each field brings its own leading blank, so field texts can be joined without checking for
  // emptiness; Msg drops the first one.
  fields.push_back(' ');
  fields.append(key);
  fields.push_back('=');
  vigil::base::AppendGoQuoted(fields, value, /*ascii_only=*/false, /*with_quotes=*/true);
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (printer_) AppendStrField(fields_, key, value);
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (printer_) {
    fields_.push_back(' ');
    fields_.append(key);
    fields_.push_back('=');
    fields_ += std::to_string(value);
  }
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (printer_) {
    fields_.push_back(' ');
    fields_.append(key);
    fields_.push_back('=');
    fields_ += std::to_string(value);
  }
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (printer_) {
    fields_.push_back(' ');
    fields_.append(key);
    fields_ += value ? "=true" : "=false";
  }
  return *this;
}

Event& Event::Err(const vigil::Error& err) {
  if (printer_) {
    fields_ += " error=\"";
    fields_ += err.text();
    fields_.push_back('"');
  }
  return *this;
}

void Event::Msg(std::string_view msg) {
  if (!printer_ || msg.empty()) return;
  // The printer gets a view into this event's buffer and must copy what it wants to keep. " a=1
  // b=2" is passed as "a=1 b=2".
  std::string_view f = fields_;
  if (!f.empty()) f.remove_prefix(1);
  printer_->Print(level_, msg, f);
}

Logger::Logger()
    : printer_(std::make_shared<DiscardPrinter>()),
      factory_(std::make_shared<const PrinterFactory>(DefaultPrinter)) {}

Logger Logger::WithStr(std::string_view key, std::string_view value) const {
  Logger l = *this;
  // The field is escaped once here; later events just copy the finished text.
  AppendStrField(l.fields_, key, value);
  return l;
}

Logger Logger::WithInt(std::string_view key, int64_t value) const {
  Logger l = *this;
  l.fields_ += ' ';
  l.fields_.append(key);
  l.fields_ += '=';
  l.fields_ += std::to_string(value);
  return l;
}

Logger Logger::WithLevel(Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

Logger Logger::WithOutput(std::shared_ptr<Output> out) const {
  Logger l = *this;
  l.printer_ = (*factory_)(std::move(out));
  return l;
}

Logger Logger::WithPrinterFactory(PrinterFactory factory) const {
  Logger l = *this;
  l.factory_ = std::make_shared<const PrinterFactory>(std::move(factory));
  return l;
}

}  // namespace tessark::debuglog
