/*
 * Runs one thread around epoll_wait, whose timeout comes from the earliest deadline in a sorted
 * linked list. Each round handles ready sockets first, then posted notes, then expired deadlines.
 * Other threads reach the loop only through the note queue and the stop flag, both under mu_, and
 * wake it by writing to an eventfd. The list and the watches' own fields have no lock, so they
 * belong to the loop thread.
 */
#include "internal/server/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/logging/logging.h"

namespace vigil::server {

EventLoop::~EventLoop() {
  Stop();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Status EventLoop::Start() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return Fail(Error::Op("epoll_create1", errno));
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Fail(Error::Op("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null pointer marks the wake descriptor; Run tells it from a watch by that.
  ev.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return Fail(Error::Op("epoll_ctl", errno));
  }
  try {
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), "waf-loop");
  } catch (const std::system_error& e) {
    return Fail(Error::Op("start event loop", e.code().value()));
  }
  return {};
}

void EventLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (wake_fd_ >= 0) {
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // A thread cannot join itself, so a call from a handler only asks the loop to end.
  if (thread_.joinable() && !InLoop()) thread_.join();
}

Status EventLoop::Add(Watch* w, int fd, uint32_t events, const Clock::time_point* deadline) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  // A modification needs the socket already registered, so a watch that moves to another socket
  // must be removed first. On failure the old socket and deadline stay in force.
  const int op = w->fd_ >= 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_, op, fd, &ev) != 0) return Fail(Error::Op("epoll_ctl", errno));
  w->fd_ = fd;
  Disarm(w);
  if (deadline != nullptr) Arm(w, *deadline);
  return {};
}

void EventLoop::Remove(Watch* w) {
  Disarm(w);
  if (w->fd_ < 0) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w->fd_, nullptr);
  w->fd_ = -1;
}

void EventLoop::After(Watch* w, Clock::time_point deadline) {
  Disarm(w);
  Arm(w, deadline);
}

void EventLoop::Post(Watch* w, uint32_t note) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    notes_.push_back({w, note});
    // One write per round is enough: three notes posted before the loop collects them cost a
    // single wakeup.
    if (!woken_) {
      woken_ = true;
      wake = true;
    }
  }
  if (wake) {
    const uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// Deadlines of the request server are all "now plus one fixed time", so a new one nearly always
// goes last: the list stays sorted at the cost of a comparison.
void EventLoop::Arm(Watch* w, Clock::time_point deadline) {
  w->deadline_ = deadline;
  w->timed_ = true;
  // Searches from the tail: with 10, 20 and 30 queued, a new 20 passes 30 and lands behind the old
  // 20, so equal deadlines expire in the order they were armed. The watch must not be in the list
  // already, which is why callers disarm it first.
  Watch* after = tail_;
  while (after != nullptr && after->deadline_ > deadline) after = after->prev_;
  w->prev_ = after;
  w->next_ = after != nullptr ? after->next_ : head_;
  if (w->next_ != nullptr) {
    w->next_->prev_ = w;
  } else {
    tail_ = w;
  }
  if (after != nullptr) {
    after->next_ = w;
  } else {
    head_ = w;
  }
}

void EventLoop::Disarm(Watch* w) {
  if (!w->timed_) return;
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_ != nullptr) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = w->next_ = nullptr;
  w->timed_ = false;
}

int EventLoop::TimeoutMs() const {
  if (head_ == nullptr) return -1;
  const auto left = head_->deadline_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the last fraction of a millisecond is slept through instead of polled with
  // a zero timeout.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::Expire() {
  const auto now = Clock::now();
  while (head_ != nullptr && head_->deadline_ <= now) {
    Watch* w = head_;
    // Removed before the call, so the handler may watch or arm it again. The head is read afresh
    // each time because handlers can change the list.
    Remove(w);
    w->OnExpired();
  }
}

void EventLoop::Run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<Note> notes;
  while (!stop_) {
    const int n = epoll_wait(epoll_fd_, events, kBatch, TimeoutMs());
    if (n < 0 && errno != EINTR) {
      logging::LogError("event loop: {}", Error::Op("epoll_wait", errno));
    }
    bool noted = false;
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watch*>(events[i].data.ptr);
      if (w == nullptr) {
        noted = true;
        continue;
      }
      w->OnReady(events[i].events);
    }
    // Notes run after the batch's readiness: a note only concerns a watch that was not watched
    // while the batch was collected, so no event of the batch can refer to what a note changes.
    if (noted) {
      uint64_t v;
      // Emptied before woken_ is cleared: the other way round, this read could swallow the wakeup
      // of a note posted in between and leave that note waiting.
      while (read(wake_fd_, &v, sizeof v) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(mu_);
        notes.swap(notes_);
        woken_ = false;
        // Read in the same locked step as the swap, so notes queued before the stop still run
        // below before the loop ends.
        stop_ = stopping_;
      }
      // Runs without the lock, so a handler can post; its note goes to notes_, not into the vector
      // being walked.
      for (const Note& note : notes) note.watch->OnPosted(note.note);
      notes.clear();
    }
    Expire();
  }
}

}  // namespace vigil::server
