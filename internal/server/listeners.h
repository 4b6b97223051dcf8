#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/lock_file.h"

namespace vigil::server {

// A listening socket bound to a path. It outlives the request server of one pass: the next pass
// takes it over, so that a reload neither refuses nor resets a connection (they wait in the
// backlog instead of meeting a missing or newly bound socket).
class Listener {
 public:
  Listener(int fd, std::string path, dev_t dev, ino_t ino,
           std::shared_ptr<const base::LockFile> lock)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino), lock_(std::move(lock)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Whether the socket file at the path is still the one this listener bound.
  bool StillBound() const;

 private:
  int fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  // "<path>.lock", held while the socket is: no other daemon binds this path meanwhile.
  std::shared_ptr<const base::LockFile> lock_;
};

// The listener for `path`: the one kept from an earlier server when its socket file is still
// there, else a new one (missing parent directories are created 0755, the lock file beside the
// socket is taken, an old socket file is removed, then bind, mode 0666, listen). Fails without
// touching the socket file while another daemon holds its lock.
Result<std::shared_ptr<Listener>> AcquireListener(const std::string& path);

// Takes the locks of socket paths that a server will bind, before anything else of the daemon
// acts: a daemon that cannot have them all refuses to start having touched nothing. The
// listeners bound later on these paths share the locks; the reservations end at the next
// KeepOnlyListeners.
Status ReserveSocketPaths(const std::vector<std::string>& paths);

// Keeps the listeners of `paths` for a later server and lets go of every other one (it closes
// once no running server holds it).
void KeepOnlyListeners(const std::vector<std::string>& paths);

}  // namespace vigil::server
