#include "internal/server/listeners.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "internal/protocol/frames.h"
#include "pkg/base/file.h"
#include "pkg/base/path.h"

namespace vigil::server {

namespace {

// Removes an old socket file; a missing one gets its parent directories instead.
Status PrepareSocketPath(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  if (errno != ENOENT) return Fail(Error::Path("remove", path, errno));
  const std::string parent = base::DirOf(path);
  if (parent == ".") return {};
  return base::MkdirAll(parent);
}

// Takes the lock beside a socket path, creating missing parent directories for it.
Result<base::LockFile> LockSocketPath(const std::string& path) {
  const std::string lock_path = path + ".lock";
  auto lock = base::LockFile::Acquire(lock_path);
  if (!lock && lock.error().sys_errno() == ENOENT) {
    if (auto st = base::MkdirAll(base::DirOf(path)); !st) return Fail(st.error());
    lock = base::LockFile::Acquire(lock_path);
  }
  if (!lock && lock.error().sys_errno() == EWOULDBLOCK) {
    return Fail(Error::Wrap(fmt::format("socket {} is in use by another daemon", path),
                            std::move(lock.error())));
  }
  return lock;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Listener>> kept;
  // The lock of each socket path, while a listener on it lives (a server may still hold one
  // the registry no longer keeps): a new listener on the path shares it.
  std::map<std::string, std::weak_ptr<const base::LockFile>> locks;
  // Locks taken ahead of the first server, held until its listeners hold them.
  std::vector<std::shared_ptr<const base::LockFile>> reserved;
};

// Process-wide and never destroyed: a teardown left running may still release listeners.
Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

// The lock of a socket path: the one this process holds already, else taken now. Under r.mu.
Result<std::shared_ptr<const base::LockFile>> PathLock(Registry& r, const std::string& path) {
  if (auto held = r.locks[path].lock()) return held;
  auto taken = LockSocketPath(path);
  if (!taken) return Fail(taken.error());
  auto lock = std::make_shared<const base::LockFile>(std::move(*taken));
  r.locks[path] = lock;
  return lock;
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

bool Listener::StillBound() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

Result<std::shared_ptr<Listener>> AcquireListener(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (auto it = r.kept.find(path); it != r.kept.end()) {
    if (it->second->StillBound()) return it->second;
    // Someone removed or replaced the socket file: nobody can reach that listener any more.
    r.kept.erase(it);
  }
  auto path_lock = PathLock(r, path);
  if (!path_lock) return Fail(path_lock.error());
  if (auto st = PrepareSocketPath(path); !st) return Fail(st.error());
  auto fd = protocol::MakeSocketListener(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    close(*fd);
    return Fail(Error::Path("stat", path, err));
  }
  auto listener =
      std::make_shared<Listener>(*fd, path, st.st_dev, st.st_ino, std::move(*path_lock));
  r.kept[path] = listener;
  return listener;
}

Status ReserveSocketPaths(const std::vector<std::string>& paths) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::shared_ptr<const base::LockFile>> taken;
  for (const auto& path : paths) {
    auto path_lock = PathLock(r, path);
    if (!path_lock) return Fail(path_lock.error());  // what was taken here is let go
    taken.push_back(std::move(*path_lock));
  }
  r.reserved.insert(r.reserved.end(), taken.begin(), taken.end());
  return {};
}

void KeepOnlyListeners(const std::vector<std::string>& paths) {
  Registry& r = TheRegistry();
  std::vector<std::shared_ptr<Listener>> dropped;
  std::vector<std::shared_ptr<const base::LockFile>> reserved;
  {
    std::lock_guard lock(r.mu);
    reserved.swap(r.reserved);
    for (auto it = r.kept.begin(); it != r.kept.end();) {
      if (std::find(paths.begin(), paths.end(), it->first) == paths.end()) {
        dropped.push_back(std::move(it->second));
        it = r.kept.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(r.locks, [](const auto& entry) { return entry.second.expired(); });
  }
  // Closed here, outside the lock, unless a running server still holds them.
}

}  // namespace vigil::server
