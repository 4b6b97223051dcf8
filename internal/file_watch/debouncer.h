#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A per-group debounce timer: every poke (re)starts it; when it expires the callback runs on the
// timer's own thread, so a group never runs two callbacks at once and events that arrive while
// one runs schedule exactly one more run.
namespace vigil::file_watch {

class Debouncer {
 public:
  // `run` receives the label of the poke that started the timer.
  Debouncer(std::chrono::milliseconds delay, std::function<void(const std::string&)> run);
  ~Debouncer();

  // Starts the timer, or restarts it when one is pending (returns true then).
  bool Poke(const std::string& label);
  // Cancels a pending timer (returns true when one was pending) and waits for a running
  // callback to finish.
  bool Stop();

 private:
  void Loop();

  std::chrono::milliseconds delay_;
  std::function<void(const std::string&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string label_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vigil::file_watch
