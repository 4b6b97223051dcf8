#include "internal/server/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

namespace vigil::server {

namespace {

// Ended flows whose entries are kept for reuse: a flow per request must not cost an allocation
// per request.
constexpr size_t kSpareFlows = 64;

}  // namespace

bool WorkerPool::Start(size_t threads, const char* name, size_t per_flow) {
  std::lock_guard lock(mu_);
  stopping_ = false;
  joined_ = false;
  per_flow_ = std::max<size_t>(per_flow, 1);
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

WorkerPool::Queue& WorkerPool::QueueOf(Flow flow) {
  if (auto it = flows_.find(flow); it != flows_.end()) return it->second;
  if (spare_.empty()) {
    Queue& q = flows_[flow];
    q.flow = flow;
    return q;
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = flow;
  node.mapped().flow = flow;
  return flows_.insert(std::move(node)).position->second;
}

void WorkerPool::Submit(std::function<void()> task, Flow flow) {
  std::unique_lock lock(mu_);
  if (joined_) return;
  Queue& q = QueueOf(flow);
  // An idle thread means no queued task may run: this one may go ahead of them unless its flow
  // has all the threads it may have.
  if (idle_.empty() || q.running >= per_flow_) {
    q.tasks.push_back(std::move(task));
    if (!q.waiting) {
      q.waiting = true;
      turns_.push_back(&q);
    }
    return;
  }
  // The thread that went idle last takes it: its caches still hold what the previous request
  // warmed up.
  Idle* w = idle_.back();
  idle_.pop_back();
  ++q.running;
  w->task = std::move(task);
  w->queue = &q;
  w->has_task = true;
  lock.unlock();
  w->cv.notify_one();
}

bool WorkerPool::Next(std::function<void()>& task, Queue*& queue) {
  const size_t limit = stopping_ ? std::numeric_limits<size_t>::max() : per_flow_;
  // Flows at their limit stay where they are; at most a few are, so the scan is short.
  for (auto it = turns_.begin(); it != turns_.end(); ++it) {
    Queue* q = *it;
    if (q->running >= limit) continue;
    turns_.erase(it);
    task = std::move(q->tasks.front());
    q->tasks.pop_front();
    ++q->running;
    if (q->tasks.empty()) {
      q->waiting = false;
    } else {
      turns_.push_back(q);  // its next task waits for the other flows' turns
    }
    queue = q;
    return true;
  }
  return false;
}

void WorkerPool::Done(Queue& q) {
  if (--q.running > 0 || !q.tasks.empty()) return;
  auto node = flows_.extract(q.flow);
  if (spare_.size() < kSpareFlows) spare_.push_back(std::move(node));
}

void WorkerPool::Worker() {
  Idle me;
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task;
    Queue* queue = nullptr;
    if (!Next(task, queue)) {
      if (stopping_) return;
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return me.has_task || stopping_; });
      if (!me.has_task) {
        // Stopping: the queued tasks still run.
        std::erase(idle_, &me);
        continue;
      }
      task = std::move(me.task);
      me.task = nullptr;
      queue = me.queue;
      me.has_task = false;
    }
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    Done(*queue);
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
  turns_.clear();
  flows_.clear();
  spare_.clear();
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
