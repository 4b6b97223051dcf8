#pragma once

#include <atomic>
#include <memory>

#include "pkg/base/error.h"

namespace vigil::protocol {

// A cancellation signal shared by a server's accept loops and every exchange it runs: an eventfd
// that turns readable once Cancel is called, so that blocking waits in poll() end at once.
class CancelToken {
 public:
  static Result<std::shared_ptr<CancelToken>> New();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable after Cancel; poll it beside the descriptor a wait is for.
  int fd() const { return fd_; }

 private:
  explicit CancelToken(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> cancelled_{false};
};

// "context canceled", marked as a cancellation.
Error CanceledError();
// The text of a passed deadline on a socket, marked as a deadline.
Error TimeoutError();

}  // namespace vigil::protocol
