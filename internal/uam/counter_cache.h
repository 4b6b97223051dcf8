#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/uam/uam.h"

// Hit counts of shown challenges, collected in memory by the request threads and written to the
// store in one transaction per flush period; old counts are pruned once a day.
namespace vigil::uam {

// The flush period from the value of KVZ_UAM_FLUSH_PERIOD: 1 to 60 whole seconds; anything else
// (unset, empty, 0, 61, a word, a leading blank) gives 60 seconds.
std::chrono::seconds FlushPeriod(const char* env_value);

class CounterCache {
 public:
  // `after_first_prune` (tests) runs in the task once its first prune is done.
  CounterCache(Store& store, std::chrono::nanoseconds flush_every,
               std::chrono::nanoseconds prune_every,
               std::function<void()> after_first_prune = nullptr);
  ~CounterCache();
  CounterCache(const CounterCache&) = delete;
  CounterCache& operator=(const CounterCache&) = delete;

  // One increment under the lock; the store is never called here.
  void Hit(int64_t rule_id);
  // Starts the task: a prune at once, then flushes and prunes on their periods.
  void Start();
  // Ends the task and flushes once more.
  void Stop();
  // Hands the collected counts to the store (nothing when there are none); a failed flush loses
  // them.
  void Flush();
  void Prune();

 private:
  void Run();

  Store& store_;
  const std::chrono::nanoseconds flush_every_;
  const std::chrono::nanoseconds prune_every_;
  std::function<void()> after_first_prune_;

  std::mutex mu_;  // guards counts_ only
  HitCounts counts_;

  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool cancel_ = false;
  std::thread task_;
};

}  // namespace vigil::uam
