/*
 * Waits on a non-blocking socket with poll in one shared loop that a cancel token can end early:
 * the read side gives it a deadline, while the write side enters it only once the kernel takes no
 * more bytes, and without a time limit.
 */
#include "internal/protocol/socket_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "pkg/base/file.h"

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
      // Rounded up: 0.3 ms left becomes 1, where 0 would make poll return at once and the loop
      // spin until the deadline.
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
  for (;;) {
    size_t written = 0;
    const int err = base::WriteAll(fd, data, base::WriteMode::kSocket, &written);
    if (err == 0) return {};
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(Error::FromErrno(err));
    // Drops what was already sent so that the retry resumes there: 3000 of 10000 bytes written
    // leave 7000.
    data.remove_prefix(written);
    if (auto st = Wait(fd, POLLOUT, std::nullopt, cancel); !st) return st;
  }
}

}  // namespace vigil::protocol
