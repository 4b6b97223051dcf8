#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vigil::logging {

// Decides which ERROR messages reach the remote reporter: per format text, the 1st, 2nd, 102nd,
// 202nd... within a 600-second window. Lock-free: one hash and two atomic operations.
class Sampler {
 public:
  static constexpr size_t kBuckets = 4096;
  static constexpr uint64_t kFirst = 2;
  static constexpr uint64_t kEvery = 100;
  static constexpr std::chrono::nanoseconds kTick = std::chrono::seconds(600);

  // `level_is_fatal` messages are always admitted. `now_ns` is nanoseconds since the epoch.
  bool ShouldLog(bool level_is_fatal, std::string_view format, int64_t now_ns);

  static uint32_t Fnv1a(std::string_view s);

 private:
  struct Counter {
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> count{0};
  };
  uint64_t IncCheckReset(Counter& c, int64_t now_ns);

  std::array<Counter, kBuckets> counts_;
};

}  // namespace vigil::logging
