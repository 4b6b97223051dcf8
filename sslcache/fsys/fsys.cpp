/*
 * Wraps POSIX calls in Result and Status values whose error texts carry the path as the caller
 * spelled it. OsFileSystem keeps two spellings apart: Real maps a path just before the system
 * call, while the original goes into errors and glob matches. File contents pass through
 * ReadRegularFile, which checks the type before and after opening and bounds the size. On the
 * output side FdWriter loops until its bytes are out, and BufferedWriter gathers small pieces in
 * front of another Writer. Nothing flushes that buffer on destruction, so its owner must call
 * Flush last.
 */
#include "sslcache/fsys/fsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "pkg/base/glob.h"

namespace sslcache::fsys {

using vigil::Error;
using vigil::Result;
using vigil::Status;

// The wall clock, because the result has to be comparable with file modification times; a
// monotonic clock counts from another origin.
Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, ts.tv_nsec};
}

std::string FormatTime(const Time& t) {
  if (t.IsZero()) return "0001-01-01 00:00:00 +0000 UTC";
  time_t secs = static_cast<time_t>(t.sec);
  tm lt{};
  localtime_r(&secs, &lt);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.tm_year + 1900,
                                lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  // Padding to nine digits keeps leading zeros: 120000000 gives ".12" and 5000 gives ".000005". A
  // nonzero value has a nonzero digit, so the loop stops before the string is empty.
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The sign is split off first, or hours and minutes would each carry a minus. An offset of
  // -12600 seconds becomes '-', 12600 / 3600 = 3 and 210 % 60 = 30, printed as "-0330".
  long off = lt.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, off / 60 % 60,
                     lt.tm_zone != nullptr ? lt.tm_zone : "");
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes,
                                    const std::string& name) {
  auto not_regular = [&] { return vigil::Failf("read {}: not a regular file", name); };
  // Looked at before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::Path("open", name, errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, the open does not wait for
  // a writer; fstat then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::Path("open", name, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::Path("read", name, errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  auto too_large = [&] { return vigil::Failf("read {}: larger than {} bytes", name, max_bytes); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size is a hint (the file may change while it is read, /proc files report 0): read until
  // the end, one byte past the bound at most.
  std::string out;
  // The spare byte lets a file of the reported size finish without growing: 10 bytes go into a
  // buffer of 11, and the next read still has room to return 0.
  out.resize(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes) + 1);
  size_t got = 0;
  for (;;) {
    // Growing a full buffer before reading keeps the request nonzero, so a result of 0 can only
    // mean the end. With size 0 reported and a bound of 10000, the buffer goes 1, 4096, 8192,
    // 10001; filling the last one proves the file too large.
    if (got == out.size()) {
      if (got > max_bytes) return too_large();
      out.resize(std::min(max_bytes + 1, std::max<size_t>(got * 2, 4096)));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Path("read", name, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return too_large();
  out.resize(got);
  return out;
}

namespace {

class OsFileSystem : public FileSystem {
 public:
  explicit OsFileSystem(std::string root) : root_(std::move(root)) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
  }

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) const override {
    return ReadRegularFile(Real(path), max_bytes, path);
  }

  Result<FileInfo> Stat(const std::string& path) const override {
    struct stat st {};
    if (::stat(Real(path).c_str(), &st) != 0) {
      return std::unexpected(Error::Path("stat", path, errno));
    }
    return FileInfo{S_ISDIR(st.st_mode), Time{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) const override {
    DIR* d = ::opendir(Real(path).c_str());
    if (d == nullptr) return std::unexpected(Error::Path("open", path, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::vector<std::string>> Glob(const std::string& pattern) const override {
    // A last element without pattern characters ("/users/*/httpd.conf") names one file per
    // matched directory: one lstat each gives the same matches as reading every directory,
    // at a fraction of the cost on hosts with thousands of users.
    size_t slash = pattern.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string dir = pattern.substr(0, slash), file = pattern.substr(slash + 1);
      if (!file.empty() && !HasMeta(file) && HasMeta(dir)) {
        auto dirs = Glob(dir);
        if (!dirs) return dirs;
        std::vector<std::string> out;
        for (const auto& d : *dirs) {
          std::string path = d + "/" + file;
          struct stat st {};
          if (::lstat(Real(path).c_str(), &st) == 0) out.push_back(std::move(path));
        }
        return out;
      }
    }
    if (root_.empty()) return vigil::base::GlobFiles(pattern, vigil::base::ListDirNames);
    // Only the directory lister sees the root. The pattern stays unprefixed, so matches keep the
    // host's spelling and special characters in the root are not taken as a pattern.
    return vigil::base::GlobFiles(pattern, [this](const std::string& dir) {
      return vigil::base::ListDirNames(Real(dir.empty() ? "." : dir));
    });
  }

 private:
  // A backslash counts too: it escapes the next character, so such an element is not the literal
  // file name that lstat needs.
  static bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != s.npos; }
  // Relative paths are returned unchanged and so resolve against the working directory, even when
  // a root is set.
  std::string Real(const std::string& path) const {
    if (root_.empty() || path.empty() || path[0] != '/') return path;
    return root_ + path;
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<FileSystem> NewOsFileSystem(std::string root) {
  return std::make_unique<OsFileSystem>(std::move(root));
}

// A failure can come after part of the data has gone out; empty data makes no system call.
Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(name_.empty() ? Error::Op("write", errno)
                                           : Error::Path("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status BufferedWriter::Write(std::string_view data) {
  if (err_) return std::unexpected(*err_);
  if (buf_.size() + data.size() > size_) {
    if (auto st = Flush(); !st) return st;
    // Data that would fill the buffer by itself goes straight on. The flush above must come first,
    // or these bytes would overtake earlier ones.
    if (data.size() >= size_) {
      auto st = next_.Write(data);
      if (!st) err_ = st.error();
      return st;
    }
  }
  buf_.append(data);
  return {};
}

Status BufferedWriter::Flush() {
  if (err_) return std::unexpected(*err_);
  if (buf_.empty()) return {};
  auto st = next_.Write(buf_);
  // Cleared even on failure: the writer may have taken part of the chunk, and sending it again
  // could duplicate bytes.
  buf_.clear();
  if (!st) err_ = st.error();
  return st;
}

std::string NewUuid() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return fmt::format("signal {}", sig);
  }
}

Writer& Stdout() {
  static FdWriter w(1);
  return w;
}

Writer& Stderr() {
  static FdWriter w(2);
  return w;
}

}  // namespace sslcache::fsys
