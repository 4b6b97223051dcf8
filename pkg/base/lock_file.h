#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace vigil::base {

// An exclusive lock on a file, held by one process at a time: until the object is destroyed, or
// until the process ends in whatever way (the kernel lets go of it, after a crash too). The file
// names its holder's process id, so that a refused process can say who holds it. It is never
// removed: a process that removed it could leave two others each holding a file of that name.
class LockFile {
 public:
  // Takes the lock without waiting; the file is created (0644) when missing. While another
  // holder has it (another process, or another LockFile of this one) the failure reads
  // "<path> is held by process <pid> (<its command line>)" and carries EWOULDBLOCK.
  static Result<LockFile> Acquire(const std::string& path);

  LockFile(LockFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::string& path() const { return path_; }

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A file's device and inode: whether a path still names the file it named before.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at the path itself (a last symbolic link is not followed).
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Removes the file at the path only while it is still `id` (another process may have put a file
// of its own there since); false when it was not removed.
bool RemoveIfStill(const std::string& path, const FileIdentity& id);

}  // namespace vigil::base
