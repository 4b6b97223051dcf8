#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/stat/config.h"
#include "pkg/base/error.h"

// The collectors behind the free functions of stat.h, exposed for tests and benchmarks.
namespace vigil::stat {

class StatCollector {
 public:
  virtual ~StatCollector() = default;
  virtual void AddL7ProtTriggered() = 0;
  virtual void AddUamTriggered() = 0;
  virtual void Run() = 0;
  virtual void SetTessarkProcessLogDelay(std::chrono::nanoseconds d, bool success) = 0;
  virtual void SetTessarkProcessRequestDelay(std::chrono::nanoseconds d, bool success) = 0;
  virtual void SetL7ProtEnabled(bool enabled) = 0;
  virtual void SetL7ProtMatchDelay(std::chrono::nanoseconds d, bool success) = 0;
  virtual void SetNetworkDelay(std::chrono::nanoseconds d, bool success) = 0;
  virtual void SetUamEnabled(bool enabled) = 0;
  virtual void SetVerdictDelay(std::chrono::nanoseconds d, bool success) = 0;
  virtual void SetYamlEvaluateDelay(std::chrono::nanoseconds d) = 0;
  virtual void Stop() = 0;
};

// Counts of one histogram per outcome: one bucket per slot plus an overflow bucket.
class MetricCounter {
 public:
  explicit MetricCounter(const std::vector<int64_t>& slots_ms);
  void Record(std::chrono::nanoseconds d, bool success);
  // Takes (reads and resets) one bucket; index slots().size() is the overflow bucket.
  uint64_t Take(bool success, size_t index);
  const std::vector<int64_t>& slots() const { return slots_; }

 private:
  std::vector<int64_t> slots_;
  std::unique_ptr<std::atomic<uint64_t>[]> success_;
  std::unique_ptr<std::atomic<uint64_t>[]> failure_;
};

// The sending collector.
class ApiStatCollector final : public StatCollector {
 public:
  // `now_unix` gives the current Unix seconds; `tick` overrides the send interval (tests).
  explicit ApiStatCollector(Config cfg, std::function<int64_t()> now_unix = nullptr,
                            std::chrono::milliseconds tick = std::chrono::milliseconds(0));
  ~ApiStatCollector() override;

  void AddL7ProtTriggered() override;
  void AddUamTriggered() override;
  void Run() override;
  void SetTessarkProcessLogDelay(std::chrono::nanoseconds d, bool success) override;
  void SetTessarkProcessRequestDelay(std::chrono::nanoseconds d, bool success) override;
  void SetL7ProtEnabled(bool enabled) override;
  void SetL7ProtMatchDelay(std::chrono::nanoseconds d, bool success) override;
  void SetNetworkDelay(std::chrono::nanoseconds d, bool success) override;
  void SetUamEnabled(bool enabled) override;
  void SetVerdictDelay(std::chrono::nanoseconds d, bool success) override;
  void SetYamlEvaluateDelay(std::chrono::nanoseconds d) override;
  void Stop() override;

  // One send: takes the figures and posts them. Called by the send loop on every tick.
  Status Send();

 private:
  void Loop();
  void SetEnabled(std::atomic<bool>& flag, bool enabled);
  std::string CollectBody(int64_t now);
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  Config cfg_;
  std::function<int64_t()> now_unix_;
  std::chrono::milliseconds tick_;

  MetricCounter network_, verdict_, tessark_request_, tessark_log_, l7prot_match_, yaml_;
  std::atomic<uint64_t> uam_triggered_{0};
  std::atomic<uint64_t> l7prot_triggered_{0};
  std::atomic<bool> uam_enabled_{false};
  std::atomic<bool> l7prot_enabled_{false};
  std::atomic<int64_t> heartbeat_at_{0};

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread loop_;
  struct SendTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<SendTask> sends_;  // guarded by mu_
};

// A collector whose every operation does nothing.
class NoOpCollector final : public StatCollector {
 public:
  void AddL7ProtTriggered() override {}
  void AddUamTriggered() override {}
  void Run() override {}
  void SetTessarkProcessLogDelay(std::chrono::nanoseconds, bool) override {}
  void SetTessarkProcessRequestDelay(std::chrono::nanoseconds, bool) override {}
  void SetL7ProtEnabled(bool) override {}
  void SetL7ProtMatchDelay(std::chrono::nanoseconds, bool) override {}
  void SetNetworkDelay(std::chrono::nanoseconds, bool) override {}
  void SetUamEnabled(bool) override {}
  void SetVerdictDelay(std::chrono::nanoseconds, bool) override {}
  void SetYamlEvaluateDelay(std::chrono::nanoseconds) override {}
  void Stop() override {}
};

// Test hook: removes the installed collector, as before the first Init.
void ResetForTest();
// Test hook: installs a collector (a recording fake) that the caller keeps alive until it is
// replaced or reset; the one it replaces is not stopped.
void InstallForTest(StatCollector* c);

}  // namespace vigil::stat
