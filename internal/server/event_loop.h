#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/error.h"

namespace vigil::server {

// One thread that waits on many sockets at once: readiness through epoll, at most one deadline
// per watched socket, and notes posted from other threads. A connection that only waits (for the
// rest of a frame, for the web server's log phase, for a peer to take an answer) costs a few
// hundred bytes here instead of a thread.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Something the loop watches. The owner keeps it alive while it is watched or has notes
  // posted, and touches its loop fields only on the loop thread.
  class Watch {
   public:
    virtual ~Watch() = default;
    // The socket is ready for what was asked (or in error). Runs on the loop thread; the watch
    // stays registered unless the handler unwatches it.
    virtual void OnReady(uint32_t events) = 0;
    // The deadline passed first. Runs on the loop thread after the watch was removed.
    virtual void OnExpired() {}
    // A note posted with Post. Runs on the loop thread.
    virtual void OnPosted(uint32_t note) { (void)note; }

   private:
    friend class EventLoop;
    int fd_ = -1;
    bool timed_ = false;
    Clock::time_point deadline_{};
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
  };

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the epoll set and starts the thread.
  Status Start();
  // Ends the thread after the notes already posted ran; the watches are left as they are.
  void Stop();

  // Loop thread only. Watches `fd` for `events` (EPOLLIN, EPOLLOUT; level-triggered) with an
  // optional deadline. Watching a watch again changes its events and deadline.
  Status Add(Watch* w, int fd, uint32_t events, const Clock::time_point* deadline);
  // Loop thread only. Forgets the watch (no effect when it is not watched).
  void Remove(Watch* w);
  // Loop thread only. Calls OnExpired at `deadline` without watching a socket, as a watch's
  // deadline does; a wait that cannot register its socket retries this way.
  void After(Watch* w, Clock::time_point deadline);
  bool Watched(const Watch* w) const { return w->fd_ >= 0; }

  // Any thread: runs `w->OnPosted(note)` on the loop thread soon.
  void Post(Watch* w, uint32_t note);
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Note {
    Watch* watch;
    uint32_t note;
  };
  void Run();
  void Arm(Watch* w, Clock::time_point deadline);
  void Disarm(Watch* w);
  int TimeoutMs() const;
  void Expire();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  bool stop_ = false;  // loop thread only

  std::mutex mu_;
  std::vector<Note> notes_;
  bool stopping_ = false;
  bool woken_ = false;

  // Watches with a deadline, earliest first.
  Watch* head_ = nullptr;
  Watch* tail_ = nullptr;
};

}  // namespace vigil::server
