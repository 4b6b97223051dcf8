#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vigil::base {

// A whole file, with Go's os.ReadFile failure texts ("open /x: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// Creates one directory with `mode` less the umask (Go's os.Mkdir): "mkdir <path>: <errno text>"
// when it fails, an existing name included (EEXIST).
Status Mkdir(const std::string& path, mode_t mode = 0755);

// Creates a directory and its missing parents (mkdir -p), each new one with `mode` less the
// umask; an existing directory is fine. Something other than a directory on the way fails with
// "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// The same, `path` itself made with `mode` and its missing parents with `parent_mode` (a private
// directory below ordinary ones).
Status MkdirAll(const std::string& path, mode_t mode, mode_t parent_mode);

// Moves a damaged file (or a directory standing where a file belongs) out of the way, so that a
// fresh one can take its place: renames it to "<path>.damaged-<UTC time>", adding "-2", "-3"...
// when that name is taken, and each companion that exists (path + suffix) to the new name plus
// the same suffix. Nothing is deleted. Answers the new name.
Result<std::string> SetAside(const std::string& path,
                             std::initializer_list<std::string_view> companion_suffixes = {});

// How WriteAll hands the bytes to the descriptor.
enum class WriteMode {
  // write(2), continuing after partial writes until everything is written.
  kAll,
  // One write(2) call: a short write (a full disk) fails instead of being continued, so that the
  // lines several threads append to one file never tear into each other.
  kOneCall,
  // send(2) with MSG_NOSIGNAL, continuing after partial writes: a peer that went away fails the
  // write with EPIPE instead of raising SIGPIPE.
  kSocket,
};

// Writes data to fd, retrying interrupted calls. Answers 0 when everything is written, else the
// errno of the call that failed: EAGAIN when a non-blocking descriptor is full, EIO for a short
// write in kOneCall mode (errno is then left as it was). `written`, when given, receives the
// number of bytes that went out. Nothing is allocated: the logging path uses it when memory or
// disk is short.
int WriteAll(int fd, std::string_view data, WriteMode mode = WriteMode::kAll,
             size_t* written = nullptr);

}  // namespace vigil::base
