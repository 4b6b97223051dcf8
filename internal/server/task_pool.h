#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vigil::server {

// A pool of cached threads that grows on demand: every submitted task starts at once, on an idle
// thread when there is one and on a new thread otherwise. Idle threads end after a while. A
// connection may stay open until the web server's log phase, so a fixed-size pool would queue new
// requests behind slow ones until the modules give up and pass them unchecked.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30))
      : idle_timeout_(idle_timeout) {}
  ~TaskPool() { Stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when no thread could be started for the task (it is not run).
  bool Submit(std::function<void()> task);
  // Waits for queued and running tasks to finish and joins every thread.
  void Stop();

 private:
  void Worker(std::list<std::thread>::iterator self);
  void ReapLocked();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vigil::server
