// The "serial" and "concurrent" audit log writers.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fmt/format.h"
#include "pkg/base/file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "tessark/internal/auditlog/auditlog.h"

namespace tessark::auditlog {

namespace {

vigil::Status WriteAll(int fd, std::string_view data) {
  if (const int err = vigil::base::WriteAll(fd, data); err != 0) {
    return vigil::Fail(vigil::Error::Op("write", err));
  }
  return {};
}

// The caller owns the descriptor. O_APPEND puts each write at the current end of the file, and
// mode matters only when the file is created, less the umask bits.
vigil::Result<int> OpenAppend(const std::string& path, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return vigil::Fail(vigil::Error::Path("open", path, errno));
  return fd;
}

// Lexical cleaning of an operator-configured directory (never of text from a request); none
// stays none.
std::string CleanDir(std::string_view p) {
  return p.empty() ? std::string() : vigil::base::CleanPath(p);
}

}  // namespace

// serial

SerialWriter::~SerialWriter() { (void)Close(); }

vigil::Status SerialWriter::Init(const AuditLogConfig& config) {
  std::lock_guard lock(mu_);
  // Without a target no formatter is stored, which makes Write return early with success.
  if (config.target.empty()) return {};
  if (config.target == "/dev/stdout") {
    fd_ = STDOUT_FILENO;
  } else if (config.target == "/dev/stderr") {
    fd_ = STDERR_FILENO;
  } else {
    auto fd = OpenAppend(config.target, config.file_mode);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    // Only a file opened here is closed later; stdout and stderr belong to the process and must
    // outlive the writer.
    owns_fd_ = true;
  }
  formatter_ = config.formatter;
  writes_ = formatter_ != nullptr;
  return {};
}

vigil::Status SerialWriter::Write(const AuditLog& log) {
  if (!formatter_) return {};
  auto text = formatter_->Format(log);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return {};
  text->push_back('\n');
  // Formatting is done before the lock, so threads queue only for the output. Text and newline go
  // out in one WriteAll under mu_, which keeps records from mixing.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  return WriteAll(fd_, *text);
}

vigil::Status SerialWriter::Close() {
  std::lock_guard lock(mu_);
  writes_ = false;
  // State is taken and reset before the close, so a second call, such as the destructor's after an
  // explicit Close, finds nothing to close.
  int fd = fd_;
  bool owned = owns_fd_;
  fd_ = -1;
  owns_fd_ = false;
  formatter_.reset();
  if (owned && ::close(fd) != 0) return vigil::Fail(vigil::Error::Op("close", errno));
  return {};
}

// concurrent

bool SafeFileNameID(std::string_view id) {
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  // unsigned char matters: as a negative char, a byte from 0x80 up would pass for a control
  // character and be refused.
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ConcurrentWriter::~ConcurrentWriter() { (void)Close(); }

vigil::Status ConcurrentWriter::Init(const AuditLogConfig& config) {
  std::lock_guard lock(mu_);
  if (config.target.empty()) return {};
  file_mode_ = config.file_mode;
  dir_mode_ = config.dir_mode;
  dir_ = config.dir;
  auto fd = OpenAppend(config.target, file_mode_);
  if (!fd) return std::unexpected(fd.error());
  index_fd_ = *fd;
  formatter_ = config.formatter;
  writes_ = formatter_ != nullptr;
  return {};
}

vigil::Status ConcurrentWriter::Write(const AuditLog& log) {
  if (!formatter_) return {};
  const auto& t = log.transaction;
  // The id comes from the network peer and becomes a file name and part of an index line.
  if (!SafeFileNameID(t.id)) {
    return vigil::Failf("refusing transaction id {} as an audit log file name",
                        vigil::base::GoQuote(t.id));
  }
  auto text = formatter_->Format(log);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return {};

  time_t secs = static_cast<time_t>(t.unix_timestamp / 1000000000);
  // Division rounds toward zero, so times before 1970 with a fraction need one second less: -1 ns
  // gives 0, corrected to -1.
  if (t.unix_timestamp < 0 && t.unix_timestamp % 1000000000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  const std::string day =
      fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  const std::string minute = fmt::format("{}-{:02}{:02}", day, tm.tm_hour, tm.tm_min);
  const std::string name = fmt::format("{}{:02}-{}", minute, tm.tm_sec, t.id);

  std::string dir = CleanDir(dir_);
  // An empty dir gives the relative path 20240305/20240305-0708; the root is blanked first, so it
  // gives /20240305/20240305-0708 without a doubled slash.
  dir = dir.empty() ? day + "/" + minute : (dir == "/" ? "" : dir) + "/" + day + "/" + minute;
  if (auto s = vigil::base::MkdirAll(dir, dir_mode_); !s) return s;
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode_);
  if (fd < 0) return vigil::Fail(vigil::Error::Path("open", path, errno));
  auto written = WriteAll(fd, *text);
  // The descriptor is closed even after a failed write, but the close error counts only if the
  // write succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && written) written = vigil::Fail(vigil::Error::Path("close", path, errno));
  if (!written) return written;

  std::string line = fmt::format("{} {} - - [{}]", t.client_ip, t.host_ip, t.timestamp);
  if (t.has_request) {
    fmt::format_to(std::back_inserter(line), " \"{} {} {}\"", t.request.method, t.request.uri,
                   t.request.http_version);
  }
  if (t.has_response) fmt::format_to(std::back_inserter(line), " {}", t.response.status);
  fmt::format_to(std::back_inserter(line), " {} - {}\n", t.id, path);
  // Reached only once the record file is written and closed, so no index line names a lost record.
  // The lock covers just the shared index descriptor; record files are written outside it.
  std::lock_guard lock(mu_);
  if (index_fd_ >= 0) (void)WriteAll(index_fd_, line);
  return {};
}

vigil::Status ConcurrentWriter::Close() {
  std::lock_guard lock(mu_);
  writes_ = false;
  int fd = index_fd_;
  index_fd_ = -1;
  formatter_.reset();
  if (fd >= 0 && ::close(fd) != 0) return vigil::Fail(vigil::Error::Op("close", errno));
  return {};
}

}  // namespace tessark::auditlog
