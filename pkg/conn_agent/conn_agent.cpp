/*
 * Queues messages in memory and delivers them from one sender thread to a Unix datagram socket,
 * dialing a new connection for each message. When a dial fails, a second thread keeps trying with
 * growing, jittered waits while the sender sleeps and the queue fills up to its limit. The queue
 * and its stop flags are guarded by q_mu_, the connection and thread state by mu_, and no method
 * takes one while holding the other. Run starts delivery once; Stop ends both threads after a last
 * attempt at what is still queued.
 */
#include "pkg/conn_agent/conn_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "pkg/base/text.h"

namespace vigil::conn_agent {

namespace {

// IsQueueFull recognises the error by comparing this entire text, so wrapping the error with more
// context would stop it from matching.
constexpr std::string_view kQueueFull = "UAL message queue is full, message dropped";

// Owns the descriptor and closes it on destruction. Close resets it to -1, so calling it again
// does nothing.
class UnixConn final : public Conn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override { Close(); }
  Result<size_t> Write(std::string_view data) override {
    for (;;) {
      // MSG_NOSIGNAL makes a vanished peer show up as an error code instead of a SIGPIPE that
      // could end the process. Calls interrupted by a signal are repeated.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(Error::Op("write", errno));
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class ConnAgent final : public ConnAgentHandler {
 public:
  explicit ConnAgent(Options o) : o_(std::move(o)) {
    if (!o_.random) {
      // The lambda shares ownership of the generator and its mutex, as a mutex can't be copied or
      // moved into it.
      auto gen = std::make_shared<std::mt19937_64>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      auto mu = std::make_shared<std::mutex>();
      o_.random = [gen, mu] {
        std::lock_guard lk(*mu);
        return std::uniform_real_distribution<double>(0, 1)(*gen);
      };
    }
  }
  ~ConnAgent() override { Stop(); }

  // The sink receives both the raw format string and the finished text. Without an enabled
  // callback, every level is written.
  template <typename... Args>
  void Log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!o_.log.write || (o_.log.enabled && !o_.log.enabled(level))) return;
    const fmt::string_view format = f;
    o_.log.write(level, std::string_view(format.data(), format.size()),
                 fmt::format(f, std::forward<Args>(args)...));
  }

  // Only queues the data: success means accepted, not delivered. A full queue is an error at once,
  // with no waiting. After shutdown the call returns 0 bytes rather than an error.
  Result<size_t> Write(std::string_view data) override {
    if (data.empty()) return Fail("connAgent.Write(): Data parameter shouldnt be nil or empty");
    size_t len = 0;
    {
      std::lock_guard lk(q_mu_);
      if (closed_) {
        Log(LogLevel::kError, "connAgent.Write(): panic {}\n", "send on closed queue");
        return 0;
      }
      if (q_.size() >= o_.queue_size) return Fail(QueueFullError());
      q_.emplace_back(data);
      len = q_.size();
    }
    q_cv_.notify_one();
    bool unavailable;
    {
      // Read after q_mu_ is released, so the two locks are never nested. The flag only decides
      // whether to log.
      std::lock_guard lk(mu_);
      unavailable = unavailable_;
    }
    if (unavailable) {
      Log(LogLevel::kDebug, "UAL message buffered (connection unavailable). Queue size: {}/{}", len,
          o_.queue_size);
    }
    return data.size();
  }

  void Run() override {
    {
      std::lock_guard lk(mu_);
      if (running_) return;
      running_ = true;
    }
    // A probe whose connection is thrown away. If it fails, TryConn starts the reconnect thread
    // before any message has been taken from the queue.
    if (auto c = TryConn()) (*c)->Close();
    sender_ = std::thread([this] { SenderLoop(); });
  }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      if (!running_ || stopping_) return;
      stopping_ = true;
    }
    {
      // The stop request is stored twice because each condition variable needs a flag guarded by
      // its own mutex: stop_ wakes the queue wait, stopping_ the connection waits.
      std::lock_guard lk(q_mu_);
      stop_ = true;
    }
    q_cv_.notify_all();
    restored_cv_.notify_all();
    // The sender is joined first, because it can start a reconnect thread through TryConn. Once it
    // has ended, reconnect_ no longer changes.
    if (sender_.joinable()) sender_.join();
    std::thread r;
    {
      std::lock_guard lk(mu_);
      // Moved out under the lock but joined outside it, since TestConn needs mu_ to see stopping_
      // and finish.
      r = std::move(reconnect_);
    }
    if (r.joinable()) r.join();
  }

 private:
  bool Stopped() {
    std::lock_guard lk(q_mu_);
    return stop_;
  }

  void SenderLoop() {
    for (;;) {
      std::string msg;
      {
        std::unique_lock lk(q_mu_);
        q_cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (stop_) break;
        msg = std::move(q_.front());
        q_.pop_front();
      }
      SendWithRetry(msg);
    }
    std::deque<std::string> rest;
    {
      std::lock_guard lk(q_mu_);
      // Closing and emptying the queue under one lock leaves no gap in which Write could add a
      // message that nobody would send.
      closed_ = true;
      rest.swap(q_);
    }
    while (!rest.empty()) {
      std::string msg = std::move(rest.front());
      rest.pop_front();
      // The first failure ends the drain, so an unreachable receiver costs one attempt rather than
      // one for each message left.
      if (!SendMessageDirect(msg)) {
        if (!rest.empty()) {
          Log(LogLevel::kWarning,
              "Dropping {} remaining message(s) during shutdown - backend unavailable",
              rest.size());
        }
        break;
      }
    }
  }

  // False when the sender is stopping.
  bool WaitForConnection() {
    std::unique_lock lk(mu_);
    if (!unavailable_) return true;
    // Waiting for the counter to change, not for unavailable_ to clear, notices a restored
    // connection even if the flag has been set again before this thread wakes.
    const uint64_t gen = restored_gen_;
    restored_cv_.wait(lk, [&] { return restored_gen_ != gen || StoppedLocked(); });
    return !StoppedLocked();
  }
  bool StoppedLocked() { return stopping_; }

  // Holds on to one message until it is sent, which keeps the queue order. On shutdown the loop
  // ends and the message gets one direct attempt that skips the wait for a connection.
  void SendWithRetry(const std::string& data) {
    for (;;) {
      if (!WaitForConnection()) break;
      auto st = SendMessage(data);
      if (st) return;
      if (Stopped()) break;
      Log(LogLevel::kDebug, "Message send failed, will retry after reconnection: {}", st.error());
    }
    (void)SendMessageDirect(data);
  }

  Result<std::unique_ptr<Conn>> TryConn() {
    auto c = o_.dialer(o_.remote_addr, 0, 0);
    if (c) return c;
    {
      std::lock_guard lk(mu_);
      unavailable_ = true;
      // At most one reconnect thread runs at a time, and none is started once Stop has begun.
      if (!reconnecting_ && !stopping_) {
        reconnecting_ = true;
        // Joining with mu_ held can't deadlock: TestConn never locks mu_ again after it has
        // cleared reconnecting_.
        if (reconnect_.joinable()) reconnect_.join();  // the previous task has ended
        reconnect_ = std::thread([this] { TestConn(); });
      }
    }
    static constexpr const char* kClosed =
        "unable to send the messages to UAL, due to UAL socket closed";
    Log(LogLevel::kWarning, "unable to send the messages to UAL, due to UAL socket closed");
    return Fail(kClosed);
  }

  Status SendMessage(const std::string& data) {
    if (data.empty()) return Fail("connAgent.sendMessage(): parameter data is empty");
    {
      std::lock_guard lk(mu_);
      if (unavailable_) return Fail("connAgent.sendMessage(): connection unavailable");
    }
    auto c = TryConn();
    if (!c) return Fail(c.error());
    auto n = (*c)->Write(data);
    (*c)->Close();
    if (!n) {
      return Fail(Error::WrapText(
          fmt::format("connAgent.sendMessage().Write(): Bytes send {}, but instance size is {}: {}",
                      0, data.size(), n.error().text()),
          n.error()));
    }
    // A datagram counts as sent only when the byte count matches the whole message.
    if (*n != data.size()) {
      return Fail(fmt::format(
          "connAgent.sendMessage().Write(): Bytes send {}, but instance size is {}: short write",
          *n, data.size()));
    }
    return {};
  }

  // Used during shutdown: it ignores unavailable_ and never starts a reconnect thread, so a
  // failure here ends with the return value.
  bool SendMessageDirect(const std::string& data) {
    if (data.empty()) return false;
    auto c = o_.dialer(o_.remote_addr, 0, 0);
    if (!c) {
      Log(LogLevel::kWarning, "Failed to send message during shutdown: {}", c.error());
      return false;
    }
    auto n = (*c)->Write(data);
    (*c)->Close();
    return n && *n == data.size();
  }

  void TestConn() {
    size_t queued;
    {
      std::lock_guard lk(q_mu_);
      queued = q_.size();
    }
    if (queued > 0) {
      Log(LogLevel::kInfo,
          "UAL connection lost. {} message(s) buffered, waiting for reconnection...", queued);
    }
    const auto start = std::chrono::steady_clock::now();
    auto base = o_.initial_backoff;
    for (;;) {
      auto c = o_.dialer(o_.remote_addr, 0, 0);
      if (c) {
        (*c)->Close();
        // Counted before the senders wake: they may empty the queue at once.
        size_t n;
        {
          std::lock_guard lk(q_mu_);
          n = q_.size();
        }
        {
          // The three fields change together, so a woken sender finds the connection available and
          // a later dial failure can start a new thread.
          std::lock_guard lk(mu_);
          unavailable_ = false;
          ++restored_gen_;
          reconnecting_ = false;
        }
        restored_cv_.notify_all();
        if (n > 0) {
          Log(LogLevel::kInfo,
              "UAL connection was successfully established. Processing {} buffered message(s).", n);
        } else {
          Log(LogLevel::kInfo, "UAL connection was successfully established.");
        }
        return;
      }
      {
        std::lock_guard lk(mu_);
        unavailable_ = true;
      }
      Log(LogLevel::kDebug, "connAgent.tryConn(): {}, {}\n", c.error(),
          base::FormatDuration(std::chrono::steady_clock::now() - start));
      const auto wait = JitteredWait(base, o_.random());
      base = NextBackoff(base);
      std::unique_lock lk(mu_);
      // Sleeping on the condition variable instead of a plain sleep lets Stop cut a long backoff
      // short. The predicate ignores other wakeups.
      if (restored_cv_.wait_for(lk, wait, [&] { return stopping_; })) {
        reconnecting_ = false;
        return;
      }
    }
  }

  Options o_;
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::string> q_;
  bool stop_ = false;
  bool closed_ = false;

  std::mutex mu_;
  std::condition_variable restored_cv_;
  bool unavailable_ = false;
  bool reconnecting_ = false;
  bool running_ = false;
  bool stopping_ = false;
  uint64_t restored_gen_ = 0;
  std::thread sender_;
  std::thread reconnect_;
};

}  // namespace

Error QueueFullError() { return Error(std::string(kQueueFull)); }
bool IsQueueFull(const Error& e) { return e.text() == kQueueFull; }

std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds base) {
  constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(300);
  // The limit is tested before growing: from 200 s upward the result is 300 s, while 10 s becomes
  // 15 s.
  if (base >= kMax / 1.5) return kMax;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base * 1.5);
}

// Spreads the wait evenly over 0.5 to 1.5 times base as r goes from 0 to 1. With a base of 10 s, r
// = 0 gives 5 s and r = 0.5 gives 10 s.
std::chrono::nanoseconds JitteredWait(std::chrono::nanoseconds base, double r) {
  const double lo = 0.5 * static_cast<double>(base.count());
  const double hi = 1.5 * static_cast<double>(base.count());
  return std::chrono::nanoseconds(static_cast<int64_t>(lo + r * (hi - lo)));
}

Result<std::unique_ptr<Conn>> UnixGramConn(const std::string& address, int, int) {
  auto fail = [&](int err) {
    return Fail(Error::Wrap("UnixGramConn().DialUnix() terminated with an error",
                            Error::Op("dial unixgram " + address, err)));
  };
  sockaddr_un sa{};
  // The path must be shorter than the array so that a zero byte from the cleared struct remains to
  // terminate it.
  if (address.size() >= sizeof(sa.sun_path)) return fail(EINVAL);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  // A receiver that stops reading must not hold the sender (and Stop) forever.
  const timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // Saved first, as close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  return std::make_unique<UnixConn>(fd);
}

std::unique_ptr<ConnAgentHandler> NewConnAgent(Options options) {
  return std::make_unique<ConnAgent>(std::move(options));
}

}  // namespace vigil::conn_agent
