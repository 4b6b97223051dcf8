#include "internal/l7prot/counter.h"

namespace vigil::l7prot {

namespace {

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool SlidingWindowHit(WindowState& st, int64_t limit, std::chrono::nanoseconds window,
                      int64_t now_ms) {
  const int64_t w = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  st.LastHitMs = now_ms;
  int64_t elapsed = now_ms - st.CurrWindowStart;
  if (elapsed >= w) {
    st.PrevCount = elapsed < 2 * w ? st.CurrCount : 0;
    st.CurrCount = 0;
    // From the first rollover on, windows lie on the grid of multiples of the window length.
    const int64_t into = w > 0 ? now_ms % w : 0;
    st.CurrWindowStart = now_ms - into;
    elapsed = into;
  }
  const double weight = w > 0 ? static_cast<double>(w - elapsed) / static_cast<double>(w) : 0.0;
  const double estimate =
      static_cast<double>(st.PrevCount) * weight + static_cast<double>(st.CurrCount);
  ++st.CurrCount;
  return estimate >= static_cast<double>(limit);
}

RateLimiter::RateLimiter() : now_(SystemNowMs) {}

RateLimiter::Shard& RateLimiter::ShardOf(std::string_view key) {
  // The top bits pick the shard; the map's buckets use the low ones.
  return shards_[base::HashBytes(key) >> 56];
}

void RateLimiter::MarkDirty(Shard& s, Map::value_type& node) {
  if (node.second.dirty_pos >= 0) return;
  node.second.dirty_pos = static_cast<int64_t>(s.dirty.size());
  s.dirty.push_back(&node);
}

std::string RateLimiter::Erase(Shard& s, Map::iterator it) {
  if (const int64_t pos = it->second.dirty_pos; pos >= 0) {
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
  static_assert(kShards == 256, "ShardOf takes the top eight bits");
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(key);
  if (it == s.windows.end()) {
    // Reserve a place first, so that threads adding keys in other shards never push the total
    // past the cap together.
    if (max_items > 0 && size_.fetch_add(1, std::memory_order_relaxed) >= max_items) {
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
    it->second.state = st;
  }
}

StateList RateLimiter::FlushDirty() {
  StateList out;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    out.reserve(out.size() + s.dirty.size());
    for (Map::value_type* node : s.dirty) {
      out.emplace_back(node->first, node->second.state);
      node->second.dirty_pos = -1;
    }
    s.dirty.clear();
  }
  return out;
}

std::vector<std::string> RateLimiter::Cleanup(std::chrono::nanoseconds max_age) {
  const int64_t cutoff =
      now_() - std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
  std::vector<std::string> removed;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      auto next = std::next(it);
      if (it->second.state.LastHitMs < cutoff) removed.push_back(Erase(s, it));
      it = next;
    }
  }
  return removed;
}

std::vector<std::string> RateLimiter::PurgeKeys(const std::function<bool(std::string_view)>& pred) {
  std::vector<std::string> removed;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      auto next = std::next(it);
      if (pred(it->first)) removed.push_back(Erase(s, it));
      it = next;
    }
  }
  return removed;
}

bool RateLimiter::Get(std::string_view key, WindowState& out) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(key);
  if (it == s.windows.end()) return false;
  out = it->second.state;
  return true;
}

}  // namespace vigil::l7prot
