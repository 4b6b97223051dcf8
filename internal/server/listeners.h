#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vigil::server {

// A listening socket bound to a path. It outlives the request server of one pass: the next pass
// takes it over, so that a reload neither refuses nor resets a connection (they wait in the
// backlog instead of meeting a missing or newly bound socket).
class Listener {
 public:
  Listener(int fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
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
};

// The listener for `path`: the one kept from an earlier server when its socket file is still
// there, else a new one (an old file is removed, missing parent directories are created 0755,
// then bind, mode 0666, listen).
Result<std::shared_ptr<Listener>> AcquireListener(const std::string& path);

// Keeps the listeners of `paths` for a later server and lets go of every other one (it closes
// once no running server holds it).
void KeepOnlyListeners(const std::vector<std::string>& paths);

}  // namespace vigil::server
