#pragma once

// Helpers the transaction's sources share; not part of the engine's interface.

#include <chrono>
#include <cstdint>

namespace tessark::transaction_internal {

// The wall clock, in nanoseconds since the Unix epoch.
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessark::transaction_internal
