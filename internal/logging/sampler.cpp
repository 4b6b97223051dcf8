/*
 * Admits or drops a message by hashing its format text to a counter, whose window is restarted by
 * the first message to arrive after it has ended.
 */
#include "internal/logging/sampler.h"

namespace vigil::logging {

uint32_t Sampler::Fnv1a(std::string_view s) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

uint64_t Sampler::IncCheckReset(Counter& c, int64_t now_ns) {
  int64_t reset_at = c.reset_at.load(std::memory_order_acquire);
  if (now_ns >= reset_at) {
    // Only the thread that wins this exchange restarts the count; the others fall through and add
    // to it.
    if (c.reset_at.compare_exchange_strong(reset_at, now_ns + kTick.count(),
                                           std::memory_order_acq_rel)) {
      c.count.store(1, std::memory_order_release);
      return 1;
    }
  }
  return c.count.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool Sampler::ShouldLog(bool level_is_fatal, std::string_view format, int64_t now_ns) {
  if (level_is_fatal) return true;
  // The mask needs kBuckets to be a power of two. Formats that land in the same bucket share one
  // count.
  Counter& c = counts_[Fnv1a(format) & (kBuckets - 1)];
  uint64_t n = IncCheckReset(c, now_ns);
  if (n <= kFirst) return true;
  return kEvery != 0 && (n - kFirst) % kEvery == 0;
}

}  // namespace vigil::logging
