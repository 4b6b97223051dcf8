/*
 * Signals cancellation by making an eventfd readable; nothing here reads it back, so it stays that
 * way.
 */
#include "internal/protocol/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vigil::protocol {

Result<std::shared_ptr<CancelToken>> CancelToken::New() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::Op("eventfd", errno));
  return std::shared_ptr<CancelToken>(new CancelToken(fd));
}

CancelToken::~CancelToken() {
  if (fd_ >= 0) close(fd_);
}

void CancelToken::Cancel() {
  // Set before the write, so a waiter woken by the descriptor already sees Cancelled() true. Later
  // calls stop here.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error TimeoutError() { return Error("i/o timeout", ErrorKind::kDeadline, ETIMEDOUT); }

}  // namespace vigil::protocol
