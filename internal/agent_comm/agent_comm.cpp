/*
 * Builds a JSON text and delivers it to a Unix stream socket over a connection of its own. Each
 * public call hands its text to Send, which gets a connected non-blocking descriptor from Connect,
 * writes the message and closes the descriptor whether or not the write succeeded. Failures are
 * logged here and also returned, so a caller that logs the returned error reports it a second
 * time.
 */
#include "internal/agent_comm/agent_comm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/logging/logging.h"
#include "internal/protocol/socket_io.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace vigil::agent_comm {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);

// Connects within the time-out; returns the connected descriptor.
Result<int> Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating zero, so a path that fills it exactly is refused:
  // with the 108 bytes of Linux, 107 characters pass and 108 fail. The check also bounds the
  // memcpy below, and the zeroed addr supplies the terminator.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error::Op(fmt::format("dial unix {}", path), ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Op("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (errno != EAGAIN && errno != EINPROGRESS) {
    // close may overwrite errno, so the cause is saved before the descriptor is released.
    int err = errno;
    ::close(fd);
    return Fail(Error::Op(fmt::format("dial unix {}: connect", path), err));
  }
  // The listener's backlog is full: wait for room until the deadline.
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return Fail(Error(fmt::format("dial unix {}: i/o timeout", path), ErrorKind::kDeadline));
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) {
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) return fd;
      ::close(fd);
      return Fail(Error::Op(fmt::format("dial unix {}: connect", path), soerr));
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  }
}

Status Send(const std::string& path, const std::string& message) {
  auto fd = Connect(path);
  // A view into message, used only for the log lines; the untrimmed message is what goes on the
  // wire, including its line feed.
  std::string_view trimmed = base::TrimSpace(message);
  if (!fd) {
    logging::LogWarning("Unable to connect to socket {}: {}.", base::GoQuote(path), fd.error());
    return Fail(fd.error());
  }
  // The socket is non-blocking: a full one is waited for, with nothing to cancel the wait.
  auto st = protocol::WriteAll(*fd, message, nullptr);
  ::close(*fd);
  if (!st) {
    st = Fail(Error::Op("write", st.error().Errno()));
    logging::LogWarning("Unable to send a message '{}' to {}: {}.", trimmed, base::GoQuote(path),
                        st.error());
    return st;
  }
  logging::LogTrace("Message '{}' sent to {}.", trimmed, base::GoQuote(path));
  return {};
}

}  // namespace

Status CallRpcCommand(const std::string& socket_path, const std::string& command) {
  std::string msg = "{\"command\":[";
  // AppendJsonString supplies the quotes around the value, so the literals on either side carry
  // none.
  base::AppendJsonString(msg, command);
  msg += "],\"params\":{}}\n";
  return Send(socket_path, msg);
}

Status CallSimpleMethod(const std::string& socket_path, const std::string& method,
                        const std::string& purpose) {
  std::string msg = "{\"method\":";
  base::AppendJsonString(msg, method);
  msg += ",\"purpose\":";
  base::AppendJsonString(msg, purpose);
  msg += "}";
  return Send(socket_path, msg);
}

}  // namespace vigil::agent_comm
