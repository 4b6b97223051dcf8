/*
 * Keeps a file locked through an open descriptor with flock, and removes files only if their
 * identity is unchanged. The kernel's lock alone decides who holds the file; the process id
 * written in it serves just to word the refusal. Acquire therefore writes the id after it has the
 * lock, and a refused caller reads it back through Holder.
 */
#include "pkg/base/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace vigil::base {

namespace {

// At most this much of a holder's command line is shown.
constexpr size_t kMaxCommandLine = 256;

// Who holds the lock on the open file, as far as it says and the process still runs.
std::string Holder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int pid = 0;
  if (n > 0) {
    const char* end = buf + n;
    const auto [p, ec] = std::from_chars(buf, end, pid);
    // The number must be followed by a newline or the end of the data, so "12x" names no process.
    if (ec != std::errc() || (p != end && *p != '\n')) pid = 0;
  }
  if (pid <= 0) return "another process";
  const int cmd = ::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC);
  // The process may have ended since, or its entry may be unreadable; the id alone is still
  // reported.
  if (cmd < 0) return fmt::format("process {}", pid);
  char line[kMaxCommandLine];
  const ssize_t got = ::read(cmd, line, sizeof line);
  ::close(cmd);
  std::string text;
  for (ssize_t i = 0; i < got; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    // Arguments in cmdline are separated by NUL bytes, shown here as spaces; other control bytes
    // become '?' so that they cannot disturb a log or terminal.
    text.push_back(c == 0 ? ' ' : (c < 0x20 || c == 0x7f ? '?' : line[i]));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) return fmt::format("process {}", pid);
  if (got == static_cast<ssize_t>(sizeof line)) text += "...";
  return fmt::format("process {} ({})", pid, text);
}

}  // namespace

Result<LockFile> LockFile::Acquire(const std::string& path) {
  // There is no O_TRUNC, because opening comes before locking and a refused caller would wipe the
  // holder's id.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the calls made in Holder can change errno.
    const int err = errno;
    Error e = err == EWOULDBLOCK
                  ? Error(fmt::format("{} is held by {}", path, Holder(fd)), ErrorKind::kNone, err)
                  : Error::Path("flock", path, err);
    ::close(fd);
    return Fail(std::move(e));
  }
  // The holder's name for the next one; the lock holds whether or not it could be written.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return LockFile(fd, path);
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // Closing the old descriptor lets go of the lock held so far; clearing the source's descriptor
    // then keeps it from being closed twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool RemoveIfStill(const std::string& path, const FileIdentity& id) {
  // A missing path gives nullopt, which never equals an identity, so it also returns false.
  if (IdentityOf(path) != id) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace vigil::base
