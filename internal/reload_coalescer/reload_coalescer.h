#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

// Turns any number of reload requests into at most one reload per tick.
namespace vigil::reload_coalescer {

class IReloadCoalescer {
 public:
  virtual ~IReloadCoalescer() = default;
  // A descriptor that polls readable while a coalesced reload request waits in the output queue.
  virtual int C() const = 0;
  // Takes the waiting reload request, if any.
  virtual bool Receive() = 0;
  // Stops the ticker and waits for it.
  virtual void Close() = 0;
  // Drops pending and waiting requests without blocking.
  virtual void Drain() = 0;
  // Requests a reload; never blocks, safe from any thread and after Close.
  virtual void Trigger() = 0;
};

class Coalescer final : public IReloadCoalescer {
 public:
  explicit Coalescer(std::chrono::nanoseconds interval);
  ~Coalescer() override;

  int C() const override { return out_fd_; }
  bool Receive() override;
  void Close() override;
  void Drain() override;
  void Trigger() override { pending_.store(true, std::memory_order_release); }

  // Moves a pending request to the output queue, as one tick does.
  void Tick();

 private:
  bool TakeOut();

  std::chrono::nanoseconds interval_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> out_{false};
  int out_fd_ = -1;  // eventfd mirroring `out_` for poll()
  std::mutex mu_;
  std::jthread ticker_;
};

// The daemon's coalescer: a tick every second; its thread starts at once.
std::shared_ptr<IReloadCoalescer> New(std::chrono::nanoseconds interval = std::chrono::seconds(1));

}  // namespace vigil::reload_coalescer
