#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"

// A queued, never-blocking sender of datagrams to a local socket that may come and go: a
// bounded queue, one sender thread, and a reconnect task with exponential back-off.
namespace vigil::conn_agent {

// Something lines can be written to.
class Writer {
 public:
  virtual ~Writer() = default;
  // Queues or writes one message; returns its length.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// One short-lived connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

using Dialer = std::function<Result<std::unique_ptr<Conn>>(const std::string& address,
                                                           int establish_timeout, int rw_timeout)>;

// Levels of the agent's log lines, numbered as the daemon's logging engine numbers them.
enum class LogLevel : uint32_t { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

// Where the agent's log lines go; the daemon hands over its logging engine. `enabled` is asked
// before a line is formatted; `write` gets the line's constant format (by which the engine
// samples repeated errors) and its text. Without `write` nothing is logged.
struct Logger {
  std::function<bool(LogLevel)> enabled;
  std::function<void(LogLevel, std::string_view format, std::string_view text)> write;
};

// Connects an unbound Unix datagram socket to the path.
Result<std::unique_ptr<Conn>> UnixGramConn(const std::string& address, int establish_timeout,
                                           int rw_timeout);

// The error of a full queue; callers tell it apart with IsQueueFull.
Error QueueFullError();
bool IsQueueFull(const Error& e);

class ConnAgentHandler : public Writer {
 public:
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

// Back-off of the reconnect task: the next base wait (x1.5, at most 300 s) and the actual wait
// drawn from the base +-50 % with `r` in [0, 1).
std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds base);
std::chrono::nanoseconds JitteredWait(std::chrono::nanoseconds base, double r);

struct Options {
  size_t queue_size = 1000;
  std::string remote_addr;
  Dialer dialer = UnixGramConn;
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(2);
  std::function<double()> random;  // uniform in [0, 1); seeded from the clock when empty
  Logger log;
};

std::unique_ptr<ConnAgentHandler> NewConnAgent(Options options);

}  // namespace vigil::conn_agent
