/*
 * Delays a callback until pokes have been quiet for the full delay. One worker thread sleeps on
 * the condition variable, while Poke and Stop change the shared deadline under the mutex and wake
 * it. The mutex is released during the callback, so pokes are not blocked by it.
 */
#include "internal/file_watch/debouncer.h"

#include "internal/logging/logging.h"

namespace vigil::file_watch {

Debouncer::Debouncer(std::chrono::milliseconds delay, std::function<void(const std::string&)> run)
    : delay_(delay), run_(std::move(run)) {
  thread_ = std::thread([this] { logging::RunWithPanicHandler([this] { Loop(); }); });
}

Debouncer::~Debouncer() { Stop(); }

bool Debouncer::Poke(const std::string& label) {
  std::lock_guard lock(mu_);
  const bool pending = deadline_.has_value();
  if (!pending) label_ = label;
  deadline_ = std::chrono::steady_clock::now() + delay_;
  cv_.notify_all();
  return pending;
}

bool Debouncer::Stop() {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    pending = deadline_.has_value();
    deadline_.reset();
    stop_ = true;
    cv_.notify_all();
  }
  // A callback may call Stop on the worker thread itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return pending;
}

void Debouncer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || deadline_.has_value(); });
    if (stop_) return;
    // The deadline moves while events keep arriving; wait for the latest one.
    while (!stop_ && deadline_.has_value() && std::chrono::steady_clock::now() < *deadline_) {
      cv_.wait_until(lock, *deadline_);
    }
    if (stop_) return;
    if (!deadline_.has_value()) continue;
    // Cleared before unlocking, so a poke during the callback sets a new deadline that survives
    // it.
    deadline_.reset();
    const std::string label = label_;
    lock.unlock();
    run_(label);
    lock.lock();
  }
}

}  // namespace vigil::file_watch
