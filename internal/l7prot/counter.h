#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/hash.h"

// The in-memory sliding-window counters: two fixed windows per key, the previous one weighted
// by how much of it still overlaps the sliding window.
namespace vigil::l7prot {

// One counter; times in Unix milliseconds.
struct WindowState {
  int64_t PrevCount = 0;
  int64_t CurrCount = 0;
  int64_t CurrWindowStart = 0;
  int64_t LastHitMs = 0;
  bool operator==(const WindowState&) const = default;
};

using StateList = std::vector<std::pair<std::string, WindowState>>;

// Counters keyed by rate-key text. The keys are spread over shards, each with its own mutex, so
// request threads rarely meet and the flush task's scans hold one small shard at a time; no
// lock is held for more than one shard's in-memory work.
class RateLimiter {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds

  RateLimiter();

  struct Check {
    bool exceeded = false;
    bool overflow = false;
  };
  // Counts one hit. A key without a state is refused (overflow, nothing stored) while
  // `max_items` > 0 counters exist already.
  Check CheckWithOverflow(std::string_view key, int64_t limit, std::chrono::nanoseconds window,
                          int64_t now_ms, int64_t max_items);
  // Stores the states, replacing those in memory; they are not marked changed.
  void LoadState(const StateList& states);
  // Copies of the states changed since the last call; the changed set starts empty again.
  StateList FlushDirty();
  // Drops the counters whose last hit lies more than `max_age` before the clock's now.
  std::vector<std::string> Cleanup(std::chrono::nanoseconds max_age);
  // Drops the counters whose key the predicate accepts.
  std::vector<std::string> PurgeKeys(const std::function<bool(std::string_view)>& pred);
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  int64_t NowMs() const { return now_(); }
  void SetClock(Clock now) { now_ = std::move(now); }

  // A copy of one key's state, for tests.
  bool Get(std::string_view key, WindowState& out);

 private:
  static constexpr size_t kShards = 256;

  struct Entry {
    WindowState state;
    int64_t dirty_pos = -1;  // index in the shard's dirty list, -1 when unchanged
  };
  using Map = std::unordered_map<std::string, Entry, base::SeededHash, std::equal_to<>>;
  struct alignas(64) Shard {
    std::mutex mu;
    Map windows;
    std::vector<Map::value_type*> dirty;  // nodes stay put while in the map
  };

  Shard& ShardOf(std::string_view key);
  static void MarkDirty(Shard& s, Map::value_type& node);
  // Removes a node, from the dirty list too; answers its key.
  std::string Erase(Shard& s, Map::iterator it);

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> size_{0};
  Clock now_;
};

// The sliding-window step on one state: rolls the windows over, then answers whether the
// estimate before this hit reaches the limit, and counts the hit.
bool SlidingWindowHit(WindowState& st, int64_t limit, std::chrono::nanoseconds window,
                      int64_t now_ms);

}  // namespace vigil::l7prot
