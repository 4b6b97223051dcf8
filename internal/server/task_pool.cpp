/*
 * Keeps the task queue, the idle count and both thread lists under one mutex. Submit queues a task
 * and then wakes an idle thread or adds a new one; each thread loops in Worker, running tasks
 * unlocked, until it times out or the pool stops. It then moves its own list node to the finished
 * list, since a thread cannot join itself.
 */
#include "internal/server/task_pool.h"

#include <system_error>

namespace vigil::server {

bool TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  ReapLocked();
  tasks_.push_back(std::move(task));
  // A woken thread counts as idle until it holds the lock again, so the queue length matters: with
  // one idle thread and one task already promised to it, a second task makes 2 > 1 and starts a
  // thread.
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_front();
    auto it = threads_.begin();
    *it = std::thread([this, it] { Worker(it); });
  } catch (const std::system_error&) {
    threads_.pop_front();
    tasks_.pop_back();
    return false;
  }
  return true;
}

void TaskPool::Worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got =
        cv_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_ || !got) break;
  }
  // Hand this thread over to be joined by the next Submit or by Stop.
  finished_.splice(finished_.end(), threads_, self);
  done_cv_.notify_all();
}

void TaskPool::ReapLocked() {
  // Joining under the lock cannot deadlock: a thread listed here released the mutex on leaving
  // Worker and does not take it again.
  while (!finished_.empty()) {
    std::thread t = std::move(finished_.front());
    finished_.pop_front();
    // The thread has left Worker's loop and only returns now; joining is brief.
    if (t.joinable()) t.join();
  }
}

void TaskPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  while (!threads_.empty() || !finished_.empty()) {
    std::list<std::thread> done;
    done.splice(done.end(), finished_);
    lock.unlock();
    for (auto& t : done) {
      if (t.joinable()) t.join();
    }
    lock.lock();
    done_cv_.wait(lock, [&] { return threads_.empty() || !finished_.empty(); });
  }
}

}  // namespace vigil::server
