#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vigil::server {

// A fixed number of threads that run submitted tasks, handing each to the thread that went idle
// last (its caches are the warm ones). The request server evaluates on it: connections that
// only wait for bytes wait in the event loop instead, so the number of evaluations running at
// once is bounded by the cores, and threads never come and go with the load.
//
// Tasks belong to flows (the request server's flow is the client address). Tasks of one flow
// run in order of arrival, and waiting flows take turns: a flow with a thousand queued tasks
// does not delay another flow's one task by more than one task per free thread. A flow may also
// be held to a number of tasks running at once, so that threads stay free for the other flows
// however costly one flow's tasks are.
class WorkerPool {
 public:
  using Flow = uint64_t;

  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threads` threads (at least one), named `name` (at most 15 bytes) for ps and top.
  // At most `per_flow` tasks of one flow run at once (at least one). False when no thread could
  // be started.
  bool Start(size_t threads, const char* name = "worker",
             size_t per_flow = std::numeric_limits<size_t>::max());
  // Queues a task of `flow`; it runs on a free thread once it is that flow's turn. Tasks
  // submitted after Stop returned are dropped.
  void Submit(std::function<void()> task, Flow flow = 0);
  // Runs the queued tasks to the end (no flow is held back any more) and joins every thread.
  void Stop();

  size_t size() const { return threads_.size(); }

 private:
  // One flow's queued tasks and how many of its tasks run. It exists while either is non-zero.
  struct Queue {
    Flow flow = 0;
    std::deque<std::function<void()>> tasks;
    size_t running = 0;
    bool waiting = false;  // in `turns_`
  };
  // An idle thread, waiting for a task of its own.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;
    Queue* queue = nullptr;
    bool has_task = false;
  };
  void Worker();
  Queue& QueueOf(Flow flow);
  // The next task that may run, in the flows' turn; false when none may.
  bool Next(std::function<void()>& task, Queue*& queue);
  void Done(Queue& queue);

  std::mutex mu_;
  std::unordered_map<Flow, Queue> flows_;
  // Flows with queued tasks, in turn order.
  std::deque<Queue*> turns_;
  // Entries of flows that ended, kept with their buffers for the next flows.
  std::vector<std::unordered_map<Flow, Queue>::node_type> spare_;
  size_t per_flow_ = std::numeric_limits<size_t>::max();
  std::vector<Idle*> idle_;  // the last one went idle last
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  bool joined_ = false;
};

// The cores this process may run on (its CPU affinity), at least one.
size_t UsableCores();

}  // namespace vigil::server
