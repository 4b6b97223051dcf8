#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vigil::server {

// A fixed number of threads that run submitted tasks in order of arrival, handing each to the
// thread that went idle last (its caches are the warm ones). The request server evaluates on
// it: connections that only wait for bytes wait in the event loop instead, so the number of
// evaluations running at once is bounded by the cores, and threads never come and go with the
// load.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threads` threads (at least one), named `name` (at most 15 bytes) for ps and top.
  // False when none could be started.
  bool Start(size_t threads, const char* name = "worker");
  // Queues a task; it runs on the first free thread. Tasks submitted after Stop returned are
  // dropped.
  void Submit(std::function<void()> task);
  // Runs the queued tasks to the end and joins every thread.
  void Stop();

  size_t size() const { return threads_.size(); }

 private:
  // An idle thread, waiting for a task of its own.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;
    bool has_task = false;
  };
  void Worker();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Idle*> idle_;  // the last one went idle last
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  bool joined_ = false;
};

// The cores this process may run on (its CPU affinity), at least one.
size_t UsableCores();

}  // namespace vigil::server
