#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// What the certificate cache builder needs of the operating system: modification times with
// nanoseconds (and Go's zero time), a replaceable read-only file system that panels and
// certificates are read through, the writers that output goes to, UUIDs and signal names.
namespace sslcache::fsys {

// A point in time as seconds and nanoseconds since the Unix epoch. The default value is the
// zero time (0001-01-01 00:00:00 UTC), which is before every file time.
struct Time {
  static constexpr int64_t kZeroSec = -62135596800;
  int64_t sec = kZeroSec;
  int64_t nsec = 0;

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  friend auto operator<=>(const Time&, const Time&) = default;
  static Time Now();
};

// Go's Time.String of a local time: "2006-01-02 15:04:05.999999999 -0700 MST", trailing
// fraction zeros cut; the zero time is "0001-01-01 00:00:00 +0000 UTC".
std::string FormatTime(const Time& t);

struct FileInfo {
  bool is_dir = false;
  Time mtime;
};

// The most a configuration file of a panel may hold; a larger one is refused, not read.
inline constexpr size_t kMaxConfigFileBytes = 64 << 20;

// Reads a whole regular file of at most `max_bytes` bytes (symbolic links followed). Anything
// else, a FIFO, a device or a directory, is refused before a byte is read and without blocking
// ("read NAME: not a regular file"), as is a larger file ("read NAME: larger than N bytes").
// `name` is the path that error texts show.
vigil::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes,
                                           const std::string& name);

// Read access to the files of the host. Paths are absolute as the host spells them; error texts
// name them that way ("open /etc/x: no such file or directory").
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A regular file of at most `max_bytes` bytes, as ReadRegularFile reads it.
  virtual vigil::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) const = 0;
  vigil::Result<std::string> ReadFile(const std::string& path) const {
    return ReadFile(path, kMaxConfigFileBytes);
  }
  // Follows symbolic links.
  virtual vigil::Result<FileInfo> Stat(const std::string& path) const = 0;
  // The entry names of a directory, sorted by bytes.
  virtual vigil::Result<std::vector<std::string>> ReadDir(const std::string& path) const = 0;
  // Go's filepath.Glob: matches sorted by bytes per directory; only a malformed pattern fails.
  virtual vigil::Result<std::vector<std::string>> Glob(const std::string& pattern) const = 0;
};

// The host's files; with a non-empty root every path is looked up below that directory (tests
// and demo runs lay a host's layout out there).
std::unique_ptr<FileSystem> NewOsFileSystem(std::string root = "");

// A destination of bytes (a file, a stream, the system log).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual vigil::Status Write(std::string_view data) = 0;
};

// Writes straight to a descriptor (not owned), one write call per Write (repeated on a short
// write); failures carry `name` as Go's file errors do ("write /x: no space left on device").
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  vigil::Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Collects everything written; for tests and in-memory output.
class StringWriter : public Writer {
 public:
  vigil::Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Buffers writes for another writer in chunks of `size` bytes; Flush hands over the rest. The
// first failure of the underlying writer is returned by that and every later call.
class BufferedWriter : public Writer {
 public:
  BufferedWriter(Writer& next, size_t size) : next_(next), size_(size) { buf_.reserve(size); }
  vigil::Status Write(std::string_view data) override;
  vigil::Status Flush();

 private:
  Writer& next_;
  size_t size_;
  std::string buf_;
  std::optional<vigil::Error> err_;
};

// A random (version 4) UUID in its 36-character lower-case form, as temporary file names and
// generated panel names carry it.
std::string NewUuid();

// Go's name of a signal ("interrupt", "terminated", "killed"; "signal 40" for others).
std::string SignalName(int sig);

// The standard streams.
Writer& Stdout();
Writer& Stderr();

}  // namespace sslcache::fsys
