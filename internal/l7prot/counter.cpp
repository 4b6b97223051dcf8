/*
 * Limits how often a key may be hit, using a sliding window estimated from two counters. Keys are
 * spread by hash over shards, each with its own lock, map and list of changed entries, while size_
 * counts keys across all of them. A check updates the key's window and marks it changed;
 * FlushDirty collects the changed states and KeepDirty marks them again. The flushed list points
 * at keys inside the maps, so it must be used up before Cleanup or PurgeKeys can erase them.
 */
#include "internal/l7prot/counter.h"

#include <span>

namespace vigil::l7prot {

// The estimate is the current count plus the previous one weighted by how much of that window is
// still covered: with 10 before, 4 now and 250 of 1000 ms gone it is 10 * 0.75 + 4 = 11.5.
bool SlidingWindowHit(WindowState& st, int64_t limit, std::chrono::nanoseconds window,
                      int64_t now_ms) {
  const int64_t w = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  st.LastHitMs = now_ms;
  int64_t elapsed = now_ms - st.CurrWindowStart;
  if (elapsed >= w) {
    // The old count matters just for the window directly before; after a gap of two lengths or
    // more nothing carries over.
    st.PrevCount = elapsed < 2 * w ? st.CurrCount : 0;
    st.CurrCount = 0;
    // From the first rollover on, windows lie on the grid of multiples of the window length.
    const int64_t into = w > 0 ? now_ms % w : 0;
    // With a 1000 ms window started at 5400, a hit at 6500 moves the start to 6000, 500 ms into
    // the new window.
    st.CurrWindowStart = now_ms - into;
    elapsed = into;
  }
  const double weight = w > 0 ? static_cast<double>(w - elapsed) / static_cast<double>(w) : 0.0;
  const double estimate =
      static_cast<double>(st.PrevCount) * weight + static_cast<double>(st.CurrCount);
  // Counted after the estimate, so a limit of 3 lets three hits pass and reports the fourth. Hits
  // over the limit count as well.
  ++st.CurrCount;
  return estimate >= static_cast<double>(limit);
}

RateLimiter::RateLimiter() : shards_(std::make_unique<Shard[]>(kShards)) {}

int64_t RateLimiter::NowMs(std::chrono::system_clock::time_point system_now) const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now.time_since_epoch())
      .count();
}

int64_t RateLimiter::NowMs() const { return NowMs(std::chrono::system_clock::now()); }

// dirty_pos is the entry's index in s.dirty, or negative when it is not listed, which keeps an
// entry from being listed twice. The caller holds the shard's lock.
void RateLimiter::MarkDirty(Shard& s, Map::value_type& node) {
  if (node.second.dirty_pos >= 0) return;
  node.second.dirty_pos = static_cast<int64_t>(s.dirty.size());
  s.dirty.push_back(&node);
}

std::string RateLimiter::Erase(Shard& s, Map::iterator it) {
  if (const int64_t pos = it->second.dirty_pos; pos >= 0) {
    // The last pointer fills the gap and learns its new index: removing a from [a, b, c] leaves
    // [c, b]. Skipping this would leave a pointer to a freed entry.
    Map::value_type* last = s.dirty.back();
    s.dirty[static_cast<size_t>(pos)] = last;
    last->second.dirty_pos = pos;
    s.dirty.pop_back();
  }
  std::string key = std::move(s.windows.extract(it).key());
  size_.fetch_sub(1, std::memory_order_relaxed);
  return key;
}

RateLimiter::Check RateLimiter::CheckWithOverflow(std::string_view key, int64_t limit,
                                                  std::chrono::nanoseconds window, int64_t now_ms,
                                                  int64_t max_items) {
  static_assert(sizeof(size_t) == 8, "ShardOf takes the top bits of a 64-bit hash");
  const Hashed hk{key, base::SeededHash{}(key)};
  Shard& s = ShardOf(hk.hash);
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(hk);
  if (it == s.windows.end()) {
    // Reserve a place first, so that threads adding keys in other shards never push the total
    // past the cap together.
    if (max_items > 0 && size_.fetch_add(1, std::memory_order_relaxed) >= max_items) {
      // fetch_add returns the old total, so with a cap of 100 the hundredth key sees 99 and fits,
      // while the next sees 100 and gives its place back. Known keys never get here.
      size_.fetch_sub(1, std::memory_order_relaxed);
      return {.exceeded = false, .overflow = true};
    }
    if (max_items <= 0) size_.fetch_add(1, std::memory_order_relaxed);
    it = s.windows.try_emplace(std::string(key)).first;
    it->second.state.CurrWindowStart = now_ms;
    it->second.state.LastHitMs = now_ms;
  }
  const bool exceeded = SlidingWindowHit(it->second.state, limit, window, now_ms);
  MarkDirty(s, *it);
  return {.exceeded = exceeded, .overflow = false};
}

void RateLimiter::LoadState(const StateList& states) {
  for (const auto& [key, st] : states) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto [it, added] = s.windows.try_emplace(key);
    if (added) size_.fetch_add(1, std::memory_order_relaxed);
    // Replaces the state of a key already present. Loading ignores the cap and does not mark the
    // entry changed.
    it->second.state = st;
  }
}

DirtyList RateLimiter::FlushDirty() {
  // A large flush list reallocated under a shard's lock would hold up that shard's requests
  // (and a big allocation can stall the whole process in the kernel): room is made outside the
  // locks, and a shard whose changed set outgrew it meanwhile is visited again.
  DirtyList out;
  for (Shard& s : std::span(shards_.get(), kShards)) {
    for (;;) {
      size_t wanted = 0;
      {
        std::lock_guard lock(s.mu);
        if (s.dirty.empty()) break;
        if (out.capacity() - out.size() >= s.dirty.size()) {
          for (Map::value_type* node : s.dirty) {
            out.push_back({&node->first, node->second.state});
            node->second.dirty_pos = -1;
          }
          s.dirty.clear();
          break;
        }
        wanted = out.size() + s.dirty.size();
      }
      // The spare room allows for keys changed before the lock is retaken: 1000 wanted gives at
      // least 1314.
      out.reserve(std::max(wanted + wanted / 4 + 64, out.capacity() * 2));
    }
  }
  return out;
}

void RateLimiter::KeepDirty(const DirtyList& states) {
  for (const DirtyState& d : states) {
    Shard& s = ShardOf(*d.key);
    std::lock_guard lock(s.mu);
    // Marks the live entry, so the next flush returns its current state and not the copy in the
    // list.
    if (auto it = s.windows.find(*d.key); it != s.windows.end()) MarkDirty(s, *it);
  }
}

// Counts under the lock, allocates without it, then erases under it again. The predicate may see
// an entry twice and runs with the shard locked, so it must not call back into the limiter.
std::vector<std::string> RateLimiter::RemoveWhere(
    const std::function<bool(const Map::value_type&)>& doomed) {
  std::vector<std::string> removed;
  for (Shard& s : std::span(shards_.get(), kShards)) {
    size_t count = 0;
    {
      std::lock_guard lock(s.mu);
      for (const auto& node : s.windows) count += doomed(node);
    }
    if (count == 0) continue;
    if (removed.capacity() - removed.size() < count) {
      removed.reserve(std::max(removed.size() + count, removed.capacity() * 2));
    }
    // Counters hit in between may no longer be doomed and stay; at most `count` go, which the
    // room made above holds.
    std::lock_guard lock(s.mu);
    for (auto it = s.windows.begin(); it != s.windows.end() && count > 0;) {
      // Taken first, because Erase invalidates it.
      auto next = std::next(it);
      if (doomed(*it)) {
        removed.push_back(Erase(s, it));
        --count;
      }
      it = next;
    }
  }
  return removed;
}

// A key last hit exactly max_age ago stays. Callers of CheckWithOverflow must pass times from the
// same clock as NowMs.
std::vector<std::string> RateLimiter::Cleanup(std::chrono::nanoseconds max_age) {
  const int64_t cutoff =
      NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
  return RemoveWhere(
      [cutoff](const Map::value_type& n) { return n.second.state.LastHitMs < cutoff; });
}

std::vector<std::string> RateLimiter::PurgeKeys(const std::function<bool(std::string_view)>& pred) {
  return RemoveWhere([&pred](const Map::value_type& n) { return pred(n.first); });
}

// Reading is not a hit, and out is left untouched when the key is unknown.
bool RateLimiter::Get(std::string_view key, WindowState& out) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(key);
  if (it == s.windows.end()) return false;
  out = it->second.state;
  return true;
}

}  // namespace vigil::l7prot
