#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/protocol/cancel.h"
#include "pkg/base/error.h"

// Deadline- and cancellation-aware reads and writes on a non-blocking stream socket.
namespace vigil::protocol {

using Clock = std::chrono::steady_clock;

// One read of at most `len` bytes, waiting until data arrives, the deadline passes or the token
// is cancelled. Returns the count read; 0 means end of stream. Failures carry kDeadline,
// kCanceled or the errno of the read.
Result<size_t> ReadSome(int fd, char* buf, size_t len, Clock::time_point deadline,
                        const CancelToken* cancel);

// Reads until `want` bytes are in `out`, the peer closes, the deadline passes or the token is
// cancelled. The buffer grows as bytes arrive, never by the announced length at once. Returns
// the failure of the last read only when nothing at all was read; otherwise the caller sees a
// short `out`.
Result<void> ReadFull(int fd, std::string& out, size_t want, Clock::time_point deadline,
                      const CancelToken* cancel, std::optional<Error>* last_error);

// Writes everything, without a deadline; ends early only when the peer goes away or the token
// is cancelled.
Status WriteAll(int fd, std::string_view data, const CancelToken* cancel);

}  // namespace vigil::protocol
