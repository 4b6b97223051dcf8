#include "internal/server/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

namespace vigil::server {

bool WorkerPool::Start(size_t threads, const char* name) {
  std::lock_guard lock(mu_);
  stopping_ = false;
  joined_ = false;
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    try {
      threads_.emplace_back([this] { Worker(); });
      pthread_setname_np(threads_.back().native_handle(), name);
    } catch (const std::system_error&) {
      break;
    }
  }
  return !threads_.empty();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (joined_) return;
  if (idle_.empty()) {
    tasks_.push_back(std::move(task));
    return;
  }
  // The thread that went idle last takes it: its caches still hold what the previous request
  // warmed up.
  Idle* w = idle_.back();
  idle_.pop_back();
  w->task = std::move(task);
  w->has_task = true;
  lock.unlock();
  w->cv.notify_one();
}

void WorkerPool::Worker() {
  Idle me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&me);
    me.cv.wait(lock, [&] { return me.has_task || stopping_; });
    if (!me.has_task) {
      std::erase(idle_, &me);
      return;
    }
    auto task = std::move(me.task);
    me.task = nullptr;
    me.has_task = false;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (Idle* w : idle_) w->cv.notify_one();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  joined_ = true;
  tasks_.clear();
}

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace vigil::server
