#include "internal/protocol/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Result<size_t> ReadSome(int fd, char* buf, size_t len, Clock::time_point deadline,
                        const CancelToken* cancel) {
  for (;;) {
    const ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno));
    if (auto st = Wait(fd, POLLIN, deadline, cancel); !st) return Fail(st.error());
  }
}

Result<void> ReadFull(int fd, std::string& out, size_t want, Clock::time_point deadline,
                      const CancelToken* cancel, std::optional<Error>* last_error) {
  constexpr size_t kFirstChunk = 64 * 1024;
  out.clear();
  while (out.size() < want) {
    const size_t have = out.size();
    const size_t chunk = std::min(want - have, std::max(kFirstChunk, have));
    out.resize(have + chunk);
    auto n = ReadSome(fd, out.data() + have, chunk, deadline, cancel);
    if (!n || *n == 0) {
      out.resize(have);
      if (!n && last_error != nullptr) *last_error = n.error();
      if (have == 0) {
        if (!n) return Fail(n.error());
        return Fail(Error("EOF", ErrorKind::kEOF));
      }
      return {};
    }
    out.resize(have + *n);
  }
  return {};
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
