/*
 * Sends messages over a Unix stream socket, with connecting and writing both bounded by the
 * kernel's send time-out, SO_SNDTIMEO. Dial sets it before it connects and hands back a Conn that
 * owns the descriptor. SetWriteDeadline only stores a moment, which WriteOnce turns into the time
 * left just before it sends. Moving a Conn passes the descriptor on and leaves -1 behind.
 */
#include "pkg/unixsock/unixsock.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vigil::unixsock {

namespace {

timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 1) d = std::chrono::microseconds(1);  // 0 would mean "no time-out"
  // 1500000 microseconds become 1 s and 500000 us.
  return timeval{static_cast<time_t>(d.count() / 1000000),
                 static_cast<suseconds_t>(d.count() % 1000000)};
}

Error Timeout(std::string_view op) {
  return Error(fmt::format("{}: i/o timeout", op), ErrorKind::kDeadline);
}

}  // namespace

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source's destructor skips -1, so the descriptor keeps a single owner.
    o.fd_ = -1;
    path_ = std::move(o.path_);
    deadline_ = o.deadline_;
  }
  return *this;
}

Result<Conn> Conn::Dial(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string op = fmt::format("dial unix {}", path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which keeps a zero byte after the path in the zeroed array.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error::Op(op + ": connect", ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Conn c;
  c.path_ = path;
  // From here c owns the descriptor, so the error returns below close it.
  c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return Fail(Error::Op(op + ": socket", errno));
  // A blocking connect to a listener whose backlog is full waits for room up to the send
  // time-out, then fails with EAGAIN.
  const timeval tv = ToTimeval(timeout);
  if (::setsockopt(c.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Fail(Error::Op(op + ": setsockopt", errno));
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR && Clock::now() < deadline) continue;
    if (errno == EAGAIN || errno == EINTR) return Fail(Timeout(op));
    return Fail(Error::Op(op + ": connect", errno));
  }
  return c;
}

Status Conn::SetWriteDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  return {};
}

Result<size_t> Conn::WriteOnce(std::string_view data) {
  const std::string op = fmt::format("write unix ->{}", path_);
  if (fd_ < 0) return Fail(Error::Op(op, EBADF));
  if (deadline_ != Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return Fail(Timeout(op));
    const timeval tv = ToTimeval(left);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return Fail(Error::Op(op, errno));
    }
  }
  for (;;) {
    // With MSG_NOSIGNAL a peer that has closed gives EPIPE here instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    // The count can be smaller than data.size(); the caller has to compare them.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Fail(Timeout(op));
    return Fail(Error::Op(op, errno));
  }
}

}  // namespace vigil::unixsock
