/*
 * A request passes through two flags: a trigger sets pending_, and a tick of the background thread
 * moves it to out_, where it waits to be received. An eventfd mirrors out_ so that a poll loop can
 * wait for it. Ticks, receives and drains hold mu_, which keeps the flag and the eventfd in step.
 */
#include "internal/reload_coalescer/reload_coalescer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>

namespace vigil::reload_coalescer {

Coalescer::Coalescer(std::chrono::nanoseconds interval) : interval_(interval) {
  out_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ticker_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + interval_;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      // The predicate is always false, so a spurious wakeup goes back to waiting; the wait ends at
      // next or on a stop request, which the line below tells apart.
      if (cv.wait_until(lock, stop, next, [] { return false; })) break;
      if (stop.stop_requested()) break;
      Tick();
      next += interval_;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + interval_;  // ticks missed while suspended are dropped
    }
  });
}

Coalescer::~Coalescer() {
  // The ticker has to end first, or a late tick could write to a closed descriptor.
  Close();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Coalescer::Tick() {
  std::lock_guard lock(mu_);
  if (!pending_.exchange(false, std::memory_order_acq_rel)) return;
  if (out_.exchange(true, std::memory_order_acq_rel)) return;  // merged into the waiting one
  uint64_t one = 1;
  (void)!::write(out_fd_, &one, sizeof(one));
}

bool Coalescer::TakeOut() {
  if (!out_.exchange(false, std::memory_order_acq_rel)) return false;
  uint64_t v;
  (void)!::read(out_fd_, &v, sizeof(v));
  return true;
}

bool Coalescer::Receive() {
  std::lock_guard lock(mu_);
  return TakeOut();
}

void Coalescer::Drain() {
  // Under the lock no tick can move a pending request to out_ between the two steps.
  std::lock_guard lock(mu_);
  pending_.store(false, std::memory_order_release);
  TakeOut();
}

void Coalescer::Close() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

std::shared_ptr<IReloadCoalescer> New(std::chrono::nanoseconds interval) {
  return std::make_shared<Coalescer>(interval);
}

}  // namespace vigil::reload_coalescer
