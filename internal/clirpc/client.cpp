/*
 * Performs one request and reply over a SOCK_SEQPACKET Unix socket, and turns the front end's
 * time-out setting into a duration. ProcessArguments opens a new connection for each call, sends
 * the encoded arguments as one datagram, polls for the answer until a deadline and decodes it.
 * Failures come back wrapped with the step they happened in.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/clirpc/cmd_server.h"
#include "pkg/base/text.h"

namespace vigil::clirpc {

namespace {

// Closes the descriptor on every path out of the exchange.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Result<CmdResult> ProcessArguments(const std::string& socket_path,
                                   const std::vector<std::string>& args,
                                   std::chrono::nanoseconds reply_timeout) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Wrap("failed to create socket", Error::Op("socket", errno)));
  FdGuard guard{fd};

  // A blocking connect to a Unix socket whose listen queue is full waits up to the send
  // time-out, which bounds both the connect and the send to one second.
  timeval one_second{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof(one_second));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string dial = "dial unixpacket " + socket_path;
  // The path needs room for its terminating zero, which the zeroed `addr` supplies. On Linux
  // sun_path has 108 bytes, so 107 is the longest path accepted.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error::Wrap(
        "failed to connect to server",
        Error::WrapText(dial + ": connect: " + ErrnoText(EINVAL), Error::FromErrno(EINVAL))));
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because building the message can overwrite errno.
    const int err = errno;
    return Fail(
        Error::Wrap("failed to connect to server",
                    Error::WrapText(dial + ": connect: " + ErrnoText(err), Error::FromErrno(err))));
  }

  const std::string request = EncodeRequest(args);
  // A sequenced-packet send passes the whole record or fails, so there is no loop for partial
  // writes. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a fatal SIGPIPE, and EAGAIN
  // here means the one-second send time-out ran out.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    const int err = errno;
    return Fail(Error::Wrap("failed to send request",
                            err == EAGAIN ? Error("write: i/o timeout", ErrorKind::kDeadline)
                                          : Error::Op("write", err)));
  }

  const auto deadline = std::chrono::steady_clock::now() + reply_timeout;
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of counting as expired. The
    // deadline is fixed after the send, so signals do not extend the wait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(Error::Wrap("failed to receive response",
                              Error("read: i/o timeout", ErrorKind::kDeadline)));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again and is reported by the check above. A poll error
    // leaves the loop too, and the non-blocking recv cannot hang on it.
    if (n > 0 || n < 0) break;
  }
  std::vector<char> buffer(kMaxDatagram);
  ssize_t n;
  do {
    n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::Wrap("failed to receive response", Error::Op("read", errno)));
  // The server closed the connection without replying, as it does for a request it cannot decode
  // or when it is stopping.
  if (n == 0) return Fail(Error::Wrap("failed to receive response", Error("EOF", ErrorKind::kEOF)));

  auto result = DecodeCmdResult(std::string_view(buffer.data(), static_cast<size_t>(n)));
  if (!result) return Fail(Error::Wrap("failed to unmarshal response", result.error()));
  return *result;
}

std::chrono::nanoseconds RecvTimeoutFromEnv(const char* value, std::string* warning) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::seconds(180);
  if (value == nullptr || *value == '\0') return kDefault;
  auto n = base::ParseInt(value, 10, 64);
  if (!n) {
    // The number parser's text as the front end's own integer conversion words it.
    std::string err = n.error().text();
    if (err.starts_with("strconv.ParseInt")) err.replace(0, 16, "strconv.Atoi");
    if (warning != nullptr) {
      *warning =
          fmt::format("WARN: Using default timeout {} since specified value {} is invalid: {}\n",
                      base::FormatDuration(kDefault), base::GoQuote(value), err);
    }
    return kDefault;
  }
  // Integers out of range, such as 0 or 3601, fall back without a warning.
  if (*n < 1 || *n > 3600) return kDefault;
  return std::chrono::seconds(*n);
}

}  // namespace vigil::clirpc
