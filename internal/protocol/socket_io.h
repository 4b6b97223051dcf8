#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/protocol/cancel.h"
#include "pkg/base/error.h"

// Deadline- and cancellation-aware reads and writes on a non-blocking stream socket.
namespace vigil::protocol {

using Clock = std::chrono::steady_clock;

// Waits until the socket is readable (or in error), the deadline passes (kDeadline) or the token
// is cancelled (kCanceled).
Status WaitReadable(int fd, Clock::time_point deadline, const CancelToken* cancel);

// Writes everything, without a deadline; ends early only when the peer goes away or the token
// is cancelled.
Status WriteAll(int fd, std::string_view data, const CancelToken* cancel);

}  // namespace vigil::protocol
