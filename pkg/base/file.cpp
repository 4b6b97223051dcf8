/*
 * Wraps POSIX file calls so that failures come back as values: an Error naming the operation and
 * path, or a bare errno from WriteAll. Directory creation climbs to the nearest existing ancestor
 * and makes the missing elements on the way back down. Moving a damaged file aside first looks for
 * a free name, then renames the file and after it the companions.
 */
#include "pkg/base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vigil::base {

namespace {

// The parent of a path as written, not cleaned ("a/b/../c" gives "a/b/.."), so that every
// element is made in turn.
std::string_view ParentAsWritten(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a/b//c/" has become "/a/b//c" above, is cut to "/a/b/" here and ends as "/a/b". For "/a" the
  // cut leaves nothing, which stands for the root.
  p = p.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? "/" : p;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(Error::Path("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Empty data makes no system call and answers 0, whatever the descriptor is.
int WriteAll(int fd, std::string_view data, WriteMode mode, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const char* p = data.data() + done;
    const size_t left = data.size() - done;
    const ssize_t n =
        mode == WriteMode::kSocket ? ::send(fd, p, left, MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call has written nothing, so repeating it cannot split a line even in
      // kOneCall mode.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
    // If 4 of 10 bytes go out, the other modes go on with the 6 left at offset 4; this one stops
    // with EIO and reports 4.
    if (mode == WriteMode::kOneCall && done < data.size()) {
      err = EIO;
      break;
    }
  }
  if (written != nullptr) *written = done;
  return err;
}

Status Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  return Fail(Error::Path("mkdir", path, errno));
}

Status MkdirAll(const std::string& path, mode_t mode) { return MkdirAll(path, mode, mode); }

Status MkdirAll(const std::string& path, mode_t mode, mode_t parent_mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one. Any failure here leads on
  // to the parent, and a real obstacle is then reported from there or by mkdir.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Path("mkdir", path, ENOTDIR));
  }
  const std::string parent(ParentAsWritten(path));
  // The parent of "/" is "/" and that of "." is ".", which ends the recursion.
  if (parent != path) {
    // parent_mode is passed twice so that `mode` applies to the last element alone.
    if (auto made = MkdirAll(parent, parent_mode, parent_mode); !made) return made;
  }
  auto made = Mkdir(path, mode);
  // Made by someone else in between: fine when it is a directory.
  if (!made && made.error().sys_errno() == EEXIST && ::stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {};
  }
  return made;
}

Result<std::string> SetAside(const std::string& path,
                             std::initializer_list<std::string_view> companion_suffixes) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const std::string base =
      fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Neither the new name nor a companion's may overwrite what an earlier move left.
  auto taken = [&](const std::string& name) {
    struct stat st {};
    // lstat also sees a dangling symbolic link, which rename would replace.
    if (::lstat(name.c_str(), &st) == 0) return true;
    for (std::string_view suffix : companion_suffixes) {
      if (::lstat((name + std::string(suffix)).c_str(), &st) == 0) return true;
    }
    return false;
  };
  std::string target = base;
  // The time has a resolution of one second, so a second move within it gets "-2".
  for (int n = 2; taken(target); ++n) target = fmt::format("{}-{}", base, n);
  auto move = [](const std::string& from, const std::string& to) -> Status {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    return Fail(
        Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(err)), ErrorKind::kNone, err));
  };
  // The main file goes first: if it cannot be moved, the companions stay where they are.
  if (auto st = move(path, target); !st) return Fail(st.error());
  for (std::string_view suffix : companion_suffixes) {
    const std::string from = path + std::string(suffix);
    // A missing companion is skipped; another failure ends the loop with the earlier renames left
    // in place.
    if (auto st = move(from, target + std::string(suffix));
        !st && st.error().sys_errno() != ENOENT) {
      return Fail(st.error());
    }
  }
  return target;
}

}  // namespace vigil::base
