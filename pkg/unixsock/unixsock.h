#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

// One-shot messages to local agents over Unix stream sockets: connect within a time-out, write
// once before a deadline, close. The security agent reads nothing back on these sockets.
namespace vigil::unixsock {

using Clock = std::chrono::steady_clock;

// A connected stream socket, closed exactly once by its destructor.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(Conn&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to the socket at `path`, waiting at most `timeout` for room in a full backlog.
  // Failures read "dial unix <path>: connect: <reason>" (or ": i/o timeout").
  static Result<Conn> Dial(const std::string& path, std::chrono::milliseconds timeout);

  // Later writes fail with "i/o timeout" once the deadline has passed.
  Status SetWriteDeadline(Clock::time_point deadline);
  // One write call: the number of bytes the kernel took, or the failure.
  Result<size_t> WriteOnce(std::string_view data);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace vigil::unixsock
