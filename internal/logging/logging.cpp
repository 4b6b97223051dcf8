#include "internal/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal/logging/sentry.h"
#include "pkg/base/file.h"
#include "pkg/base/text.h"

namespace vigil::logging {

namespace detail {
std::atomic<uint32_t> g_level{static_cast<uint32_t>(Level::kInfo)};
}  // namespace detail

namespace {

constexpr std::string_view kLevelNames[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One write call per line keeps lines of different threads apart; a short write (a full disk)
// is reported as a failure rather than retried into a torn line. Answers 0, or the errno of the
// failed write (EIO for a short one, which sets none).
int WriteLine(int fd, std::string_view data) {
  return base::WriteAll(fd, data, base::WriteMode::kOneCall);
}

// One log destination: standard output, or a file that can be reopened after rotation.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view line) = 0;
  virtual Status Reopen() = 0;
  virtual void Close() = 0;
};

class StdWriter final : public Writer {
 public:
  Status Write(std::string_view line) override {
    if (int err = WriteLine(STDOUT_FILENO, line); err != 0) {
      return Fail(Error::Op("write /dev/stdout", err));
    }
    return {};
  }
  Status Reopen() override { return {}; }
  void Close() override {}
};

Result<int> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno == ENOENT) {
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (!dir.empty() && dir != path) {
      // One level only: a log directory whose parent is gone too waits until it is back. A name
      // that exists but is no directory (a dangling link) is left to the open's error.
      if (auto made = base::Mkdir(dir, 0755); !made && made.error().sys_errno() != EEXIST) {
        return Fail(made.error());
      }
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
    }
  }
  return Fail(Error::Path("open", path, errno));
}

// How often a log file is checked for having been deleted under the daemon.
std::atomic<int64_t> g_check_interval_ns{1000000000};

int64_t CoarseNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Copies what was written to a deleted log file after `from` into its replacement.
void CopyTail(int from_fd, off_t from, int to_fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(from_fd, buf, sizeof buf, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (WriteLine(to_fd, std::string_view(buf, static_cast<size_t>(n))) != 0) return;
    from += n;
  }
}

// A log file. When the file (or its whole directory) is deleted under the daemon, the lines
// written to the open descriptor would be lost with it: the file is checked at most once per
// interval, and a deleted one is opened again at its path (recreating the directory) with the
// lines written since the last check copied over. Until the path can be opened again the lines
// go on into the deleted file, which the descriptor keeps readable, and are copied later.
class FileWriter final : public Writer {
 public:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) { visible_ = SizeOf(fd); }
  ~FileWriter() override { Close(); }

  Status Write(std::string_view line) override {
    MaybeCheck();
    std::shared_lock lock(mu_);
    if (fd_ < 0) return Fail(Error::Path("write", path_, EBADF));
    if (int err = WriteLine(fd_, line); err != 0) return Fail(Error::Path("write", path_, err));
    return {};
  }

  // Opens the path again (after rotation). The old file is closed only once the new one is
  // open: when the path cannot be opened, the lines go on to the old file instead of being lost.
  Status Reopen() override {
    std::unique_lock lock(mu_);
    auto fd = OpenLogFile(path_);
    if (!fd) return Fail(fd.error());
    Status closed;
    if (fd_ >= 0) {
      if (Deleted(fd_)) CopyTail(fd_, visible_, *fd);
      if (::close(fd_) != 0 && errno != EBADF && errno != EINTR) {
        closed = Fail(Error::Path("close", path_, errno));
      }
    }
    fd_ = *fd;
    visible_ = SizeOf(fd_);
    return closed;
  }

  void Close() override {
    std::unique_lock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static off_t SizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
  }
  static bool Deleted(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
  }

  void MaybeCheck() {
    const int64_t now = CoarseNowNs();
    int64_t due = next_check_ns_.load(std::memory_order_relaxed);
    if (now < due) return;
    const int64_t next = now + g_check_interval_ns.load(std::memory_order_relaxed);
    if (!next_check_ns_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    std::unique_lock lock(mu_);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    if (st.st_nlink > 0) {
      visible_ = st.st_size;
      return;
    }
    auto fd = OpenLogFile(path_);
    if (!fd) return;  // not back yet: keep writing to the deleted file, copy it later
    CopyTail(fd_, visible_, *fd);
    ::close(fd_);
    fd_ = *fd;
    visible_ = SizeOf(fd_);
  }

  std::string path_;
  std::shared_mutex mu_;
  int fd_;
  // The file's size at its last check while still linked: whatever follows may have been
  // written after it was deleted, and is copied to its replacement.
  off_t visible_ = 0;
  std::atomic<int64_t> next_check_ns_{0};
};

// The engine's writers. They are replaced only by LogInitialize, before other threads start;
// the objects are never freed so that a thread left running never writes through a dangling
// pointer.
std::atomic<Writer*> g_access{new StdWriter()};
std::atomic<Writer*> g_errors{new StdWriter()};

// Replaced writers stay reachable here until exit.
void Install(std::atomic<Writer*>& slot, Writer* w) {
  static auto* retired = new std::vector<Writer*>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  retired->push_back(slot.exchange(w, std::memory_order_acq_rel));
}

void AppendField(std::string& out, std::string_view field) {
  out.push_back(' ');
  size_t start = out.size();
  out.append(field);
  for (size_t i = start; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) out[i] = '?';
  }
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void AppendTimestamp(std::string& out, int64_t unix_micros) {
  // Broken-down local time cached per thread for the current second.
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local char cached[16];  // "Jan _2 15:04:05"
  int64_t sec = unix_micros / 1000000;
  int64_t micros = unix_micros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --sec;
  }
  if (sec != cached_sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&t, &tm);
    fmt::format_to_n(cached, sizeof(cached), "{} {:>2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = sec;
  }
  out.append(cached, 15);
  fmt::format_to(std::back_inserter(out), ".{:06}", micros);
}

namespace detail {

void Write(Level level, std::string_view format, std::string_view text) {
  std::string line;
  line.reserve(48 + text.size());
  AppendTimestamp(line, NowMicros());
  std::string lvl(LevelName(level));
  lvl.push_back(':');
  AppendField(line, lvl);
  AppendField(line, text);
  line.push_back('\n');
  if (auto st = g_errors.load(std::memory_order_acquire)->Write(line); !st) {
    LogPerror("Unable to write errors log record", st.error());
  }
  RemoteSend(level, format, text);
}

void WriteAccess(std::string_view real_ip, std::string_view host, std::string_view uri,
                 std::string_view ua, std::string_view accept, std::string_view text) {
  std::string line;
  line.reserve(96 + uri.size() + ua.size() + text.size());
  AppendTimestamp(line, NowMicros());
  for (std::string_view f : {real_ip, host, uri, ua, accept})
    AppendField(line, f.empty() ? "-" : f);
  AppendField(line, "|");
  AppendField(line, text);
  line.push_back('\n');
  if (auto st = g_access.load(std::memory_order_acquire)->Write(line); !st) {
    LogPerror("Unable to write access log record", st.error());
  }
}

}  // namespace detail

void LogPerror(std::string_view text, std::string_view err) {
  std::string line = fmt::format("{}, error '{}'.\n", text, err);
  (void)WriteLine(STDERR_FILENO, line);
}

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "UNKNOWN";
}

std::string LogLevelNames() { return "debug|error|fatal|info|trace|warning"; }

Result<Level> ParseLevel(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (base::AsciiEqualFold(name, kLevelNames[i])) return static_cast<Level>(i);
  }
  return Failf("invalid log level value '{}'", name);
}

Status LogSetLevel(std::string_view name) {
  auto l = ParseLevel(name);
  if (!l) return Fail(l.error());
  detail::g_level.store(static_cast<uint32_t>(*l), std::memory_order_relaxed);
  return {};
}

Level LogGetLevel() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }

std::function<void()> LogTemporaryEnableDebug() {
  uint32_t prev = detail::g_level.exchange(static_cast<uint32_t>(Level::kDebug));
  return [prev] { detail::g_level.store(prev); };
}

Status LogInitialize(std::string_view level_name, bool to_stdout, const std::string& access_log,
                     const std::string& errors_log) {
  detail::g_level.store(static_cast<uint32_t>(Level::kInfo));
  std::string name(level_name);
  if (name.empty()) {
    if (const char* env = std::getenv("KVZ_LOG_LEVEL")) name = env;
  }
  if (!name.empty()) {
    if (auto st = LogSetLevel(name); !st) return st;
  }
  if (to_stdout) {
    Install(g_access, new StdWriter());
    Install(g_errors, new StdWriter());
    return {};
  }

  auto access = OpenLogFile(access_log);
  if (!access) return Fail(access.error());
  auto errors = OpenLogFile(errors_log);
  if (!errors) {
    ::close(*access);
    return Fail(errors.error());
  }
  // The replaced writers are kept (not freed): nothing else runs yet, but a pointer loaded by a
  // thread must stay valid for the life of the process.
  Install(g_access, new FileWriter(access_log, *access));
  Install(g_errors, new FileWriter(errors_log, *errors));
  return {};
}

void SetFileCheckIntervalForTest(std::chrono::nanoseconds interval) {
  g_check_interval_ns.store(interval.count());
}

Status LogReopenFiles() {
  auto a = g_access.load()->Reopen();
  auto e = g_errors.load()->Reopen();
  if (!a) return a;
  return e;
}

void RunWithPanicHandler(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& ex) {
    detail::Write(Level::kFatal, "Unexpected error occurred: %v.",
                  fmt::format("Unexpected error occurred: {}.", ex.what()));
    LogShutdown();
    std::terminate();
  } catch (...) {
    detail::Write(Level::kFatal, "Unexpected error occurred: %v.",
                  "Unexpected error occurred: unknown exception.");
    LogShutdown();
    std::terminate();
  }
}

}  // namespace vigil::logging
