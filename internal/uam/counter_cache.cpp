/*
 * Gathers hits in a map and lets one background thread carry them to the store. Hit and Flush
 * share counts_ under mu_, while the thread's sleep and its cancel flag use task_mu_, so recording
 * a hit does not wait for the task. Run sleeps until the nearer of two deadlines; Stop wakes it,
 * joins it and flushes the rest. Start and Stop use task_ without a lock, so calls to them must
 * not overlap.
 */
#include "internal/uam/counter_cache.h"

#include "internal/logging/logging.h"
#include "pkg/base/text.h"

namespace vigil::uam {

std::chrono::seconds FlushPeriod(const char* env_value) {
  constexpr std::chrono::seconds kDefault{60};
  if (env_value == nullptr) return kDefault;
  // A sign is accepted as by the other integer settings; blanks are not.
  auto v = base::ParseInt(env_value, 10, 64);
  if (!v || *v < 1 || *v > 60) return kDefault;
  return std::chrono::seconds(*v);
}

CounterCache::CounterCache(Store& store, std::chrono::nanoseconds flush_every,
                           std::chrono::nanoseconds prune_every,
                           std::function<void()> after_first_prune)
    : store_(store),
      flush_every_(flush_every),
      prune_every_(prune_every),
      after_first_prune_(std::move(after_first_prune)) {
  logging::LogDebug("uam: counter cache flushEvery={} pruneEvery={}",
                    base::FormatDuration(flush_every), base::FormatDuration(prune_every));
}

CounterCache::~CounterCache() { Stop(); }

void CounterCache::Hit(int64_t rule_id) {
  std::lock_guard lock(mu_);
  ++counts_[rule_id];
}

void CounterCache::Flush() {
  HitCounts taken;
  {
    std::lock_guard lock(mu_);
    if (counts_.empty()) return;
    // Emptying the map by a swap keeps the lock short: hits that arrive during the store write are
    // collected for the next flush.
    taken.swap(counts_);
  }
  if (auto st = store_.FlushCounters(taken); !st) {
    logging::LogWarning("uam: flush counters: {}", st.error());
  }
}

void CounterCache::Prune() {
  if (auto st = store_.PruneCounters(); !st) {
    logging::LogWarning("uam: prune counters: {}", st.error());
  }
}

void CounterCache::Start() {
  if (task_.joinable()) return;
  {
    std::lock_guard lock(task_mu_);
    cancel_ = false;
  }
  task_ = std::thread([this] { logging::RunWithPanicHandler([this] { Run(); }); });
}

void CounterCache::Stop() {
  // Makes a repeated call do nothing, such as the destructor's after an explicit Stop.
  if (!task_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the task from testing it, missing the notification
    // and sleeping on to its deadline.
    std::lock_guard lock(task_mu_);
    cancel_ = true;
  }
  task_cv_.notify_all();
  task_.join();
  Flush();
}

void CounterCache::Run() {
  using Clock = std::chrono::steady_clock;
  Prune();
  if (after_first_prune_) after_first_prune_();
  auto next_flush = Clock::now() + flush_every_;
  auto next_prune = Clock::now() + prune_every_;
  std::unique_lock lock(task_mu_);
  while (!cancel_) {
    const auto deadline = std::min(next_flush, next_prune);
    if (task_cv_.wait_until(lock, deadline, [this] { return cancel_; })) break;
    const auto now = Clock::now();
    // Both flags are taken before the deadlines move. With a 60 s period and a deadline at 60,
    // waking at 190 flushes once and moves the deadline to 240.
    const bool flush = now >= next_flush;
    const bool prune = now >= next_prune;
    // Missed ticks are dropped, as a ticker does.
    while (next_flush <= now) next_flush += flush_every_;
    while (next_prune <= now) next_prune += prune_every_;
    // Stop can set cancel_ while the store is busy; the loop condition sees it once the lock is
    // back.
    lock.unlock();
    if (prune) Prune();
    if (flush) Flush();
    lock.lock();
  }
}

}  // namespace vigil::uam
