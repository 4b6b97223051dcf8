#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// A changed state, copied under its shard's lock. `key` points at the counter's own key, which
// stays in place until the next Cleanup or PurgeKeys: only the flush task makes those calls and
// FlushDirty, one after the other, so a flushed list is written before any key can go.
struct DirtyState {
  const std::string* key;
  WindowState state;
};
using DirtyList = std::vector<DirtyState>;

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
  DirtyList FlushDirty();
  // Marks the states of a list from FlushDirty as changed again (their write failed), so that
  // the next FlushDirty hands them out once more. Call it before the next Cleanup or PurgeKeys.
  void KeepDirty(const DirtyList& states);
  // Drops the counters whose last hit lies more than `max_age` before the clock's now.
  std::vector<std::string> Cleanup(std::chrono::nanoseconds max_age);
  // Drops the counters whose key the predicate accepts.
  std::vector<std::string> PurgeKeys(const std::function<bool(std::string_view)>& pred);
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  // The clock's Unix milliseconds; `system_now` is a reading of the system clock the caller
  // already made, used when no other clock was set.
  int64_t NowMs() const;
  int64_t NowMs(std::chrono::system_clock::time_point system_now) const;
  void SetClock(Clock now) { now_ = std::move(now); }

  // A copy of one key's state, for tests.
  bool Get(std::string_view key, WindowState& out);

 private:
  // Enough shards that, at the default cap of ten million counters, a flush's pass over one
  // shard (its clean-up scan, its changed set) holds up that shard's requests only briefly.
  static constexpr int kShardBits = 12;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  struct Entry {
    WindowState state;
    int64_t dirty_pos = -1;  // index in the shard's dirty list, -1 when unchanged
  };
  // A key with its hash, computed once for both the shard and the map.
  struct Hashed {
    std::string_view key;
    size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return base::SeededHash{}(s); }
    size_t operator()(const Hashed& h) const { return h.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const Hashed& a, std::string_view b) const { return a.key == b; }
    bool operator()(std::string_view a, const Hashed& b) const { return a == b.key; }
  };
  using Map = std::unordered_map<std::string, Entry, KeyHash, KeyEq>;
  struct alignas(64) Shard {
    std::mutex mu;
    Map windows;
    std::vector<Map::value_type*> dirty;  // nodes stay put while in the map
  };

  // The top bits: the maps' buckets use the low ones.
  Shard& ShardOf(size_t hash) { return shards_[hash >> (64 - kShardBits)]; }
  Shard& ShardOf(std::string_view key) { return ShardOf(base::SeededHash{}(key)); }
  static void MarkDirty(Shard& s, Map::value_type& node);
  // Removes a node, from the dirty list too; answers its key.
  std::string Erase(Shard& s, Map::iterator it);
  // Removes the counters of each shard that `doomed` accepts. Nothing is allocated under a
  // shard's lock: room for a shard's keys is made beforehand, from a count taken under the lock.
  std::vector<std::string> RemoveWhere(const std::function<bool(const Map::value_type&)>& doomed);

  std::unique_ptr<Shard[]> shards_;  // kShards of them, on the heap (half a megabyte)
  std::atomic<int64_t> size_{0};
  Clock now_;  // empty: the system clock
};

// The sliding-window step on one state: rolls the windows over, then answers whether the
// estimate before this hit reaches the limit, and counts the hit.
bool SlidingWindowHit(WindowState& st, int64_t limit, std::chrono::nanoseconds window,
                      int64_t now_ms);

}  // namespace vigil::l7prot
