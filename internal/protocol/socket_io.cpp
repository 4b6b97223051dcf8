#include "internal/protocol/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace vigil::protocol {

namespace {

// Waits for `events` on fd. Returns kDeadline/kCanceled errors, or success when ready.
Status Wait(int fd, short events, std::optional<Clock::time_point> deadline,
            const CancelToken* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->Cancelled()) return Fail(CanceledError());
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(TimeoutError());
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    const int n = poll(fds, cancel != nullptr ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Op("poll", errno));
    }
    if (cancel != nullptr && (fds[1].revents & POLLIN)) return Fail(CanceledError());
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

Status WaitReadable(int fd, Clock::time_point deadline, const CancelToken* cancel) {
  return Wait(fd, POLLIN, deadline, cancel);
}

Status WriteAll(int fd, std::string_view data, const CancelToken* cancel) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno));
    if (auto st = Wait(fd, POLLOUT, std::nullopt, cancel); !st) return st;
  }
  return {};
}

}  // namespace vigil::protocol
