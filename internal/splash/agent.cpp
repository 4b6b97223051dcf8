// Challenge outcomes for the security agent's event socket.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/kvqparcel/kvqparcel.h"
#include "internal/logging/logging.h"
#include "internal/logging/sampler.h"
#include "internal/splash/splash.h"
#include "pkg/unixsock/unixsock.h"

namespace vigil::splash {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the connection attempt and, separately, the write that follows it.
constexpr std::chrono::milliseconds kSendTimeout{5000};

// A flood that overfills the queue writes a handful of lines, not one per report.
logging::Sampler g_drop_sampler;

// Call this without the reporter's mutex, so that logging does not hold up other reports; the
// total is therefore passed in as a copy taken under the lock. The sampler is given the unfilled
// format, which stays the same while the reason and the total change.
void LogDropped(std::string_view why, uint64_t total) {
  constexpr std::string_view kFormat =
      "challenge outcome report to the security agent dropped ({}): {} dropped so far";
  if (!logging::Enabled(logging::Level::kWarning)) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (!g_drop_sampler.ShouldLog(false, kFormat, now)) return;
  logging::detail::Write(logging::Level::kWarning, kFormat,
                         fmt::format(fmt::runtime(kFormat), why, total));
}

}  // namespace

// Holds the queue and its single sender thread. The sender starts with the first report and then
// stays until a Stop; `running` and `stopping` tell Report whether some thread will still look
// after a new item.
struct OutcomeReporter::Impl {
  struct Item {
    std::string ip;
    std::string socket_path;
    Outcome outcome;
  };

  explicit Impl(Options o) : options(std::move(o)) {
    if (!options.send) options.send = SendToAgent;
  }

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      // The wait ends with an empty queue only when stopping, so this is the end of a complete
      // drain. Clearing `running` under the same lock means that a later Report cannot count on a
      // sender that has already left.
      if (queue.empty()) {
        running = false;
        return;
      }
      auto timeout = kSendTimeout;
      // While draining, each send gets no more than the time left: with 1200 ms to go the timeout
      // falls from 5000 to 1200 ms. Rounding up keeps a remainder of 0.3 ms from becoming a
      // timeout of zero. Once the time is used up, the rest of the queue is counted as dropped.
      if (stopping) {
        const auto left = drain_until - Clock::now();
        if (left <= Clock::duration::zero()) {
          dropped += queue.size();
          const uint64_t total = dropped;
          queue.clear();
          running = false;
          lock.unlock();
          LogDropped("the stop ran out of time", total);
          return;
        }
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      // The item leaves the queue before the lock is released, so reports can be queued during a
      // slow send and the one being sent no longer counts towards the capacity.
      Item item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      options.send(item.ip, item.socket_path, item.outcome, timeout);
      lock.lock();
    }
  }

  // With `mu` held, and no sender thread left to join.
  bool StartSender() {
    try {
      thread = std::thread([this] { logging::RunWithPanicHandler([this] { Loop(); }); });
    } catch (const std::system_error&) {
      return false;
    }
    // Set by the starter rather than by the new thread, which first has to wait for `mu`;
    // otherwise a Report arriving in between would try to start a second sender.
    running = true;
    return true;
  }

  Options options;
  std::mutex stop_mu;  // one Stop at a time
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  // Touched under `mu` only while no Stop is joining it.
  std::thread thread;
  bool running = false;   // the sender thread is in its loop
  bool stopping = false;  // a Stop is draining the queue
  Clock::time_point drain_until;
  uint64_t dropped = 0;
};

OutcomeReporter::OutcomeReporter() : OutcomeReporter(Options{}) {}

OutcomeReporter::OutcomeReporter(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

OutcomeReporter::~OutcomeReporter() { Stop(); }

void OutcomeReporter::Report(const std::string& ip, const std::string& socket_path,
                             Outcome outcome) {
  std::unique_lock lock(impl_->mu);
  // A full queue refuses the new report and keeps the older ones, so the caller never waits for
  // the agent.
  if (impl_->queue.size() >= impl_->options.capacity) {
    const uint64_t total = ++impl_->dropped;
    lock.unlock();
    LogDropped("queue full", total);
    return;
  }
  impl_->queue.push_back({ip, socket_path, outcome});
  if (impl_->running || impl_->stopping) {
    // A stopping reporter starts a new sender for what is left once the old one is joined.
    impl_->cv.notify_one();
    return;
  }
  if (!impl_->StartSender()) {
    // The lock has been held since the push, so the last item is still this report.
    impl_->queue.pop_back();
    const uint64_t total = ++impl_->dropped;
    lock.unlock();
    LogDropped("no thread for the sender", total);
  }
}

// Drains for at most the configured limit before giving up on queued items, though a send under
// way is still waited for. The reporter stays usable: the thread is no longer joinable afterwards,
// so a later Report can start another sender.
void OutcomeReporter::Stop() {
  std::lock_guard stop_lock(impl_->stop_mu);
  {
    std::lock_guard lock(impl_->mu);
    // No sender has been started since the last Stop, hence nothing is queued either.
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->drain_until = Clock::now() + impl_->options.drain_limit;
  }
  impl_->cv.notify_all();
  // Joined without holding `mu`, because the sender needs that mutex to take items and to leave
  // its loop.
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->stopping = false;
  // Reports that came in while the sender left get one of their own.
  if (!impl_->queue.empty() && !impl_->StartSender()) {
    impl_->dropped += impl_->queue.size();
    impl_->queue.clear();
  }
}

// Counts reports that were discarded before being handed to `send`; a delivery that fails inside
// SendToAgent does not show up here.
uint64_t OutcomeReporter::Dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

// As no destructor runs for this instance, queued reports are drained at shutdown only if someone
// calls Stop on it.
OutcomeReporter& Reporter() {
  static auto* reporter = new OutcomeReporter();  // process-wide, never destroyed
  return *reporter;
}

void NotifyAgent(const std::string& ip, const std::string& socket_path, Outcome outcome) {
  Reporter().Report(ip, socket_path, outcome);
}

// Makes one attempt per report on a fresh connection. A failure to build the frame or to connect
// ends it silently, with no retry. `connect_timeout` covers the dialling alone; the write has its
// own deadline.
void SendToAgent(const std::string& ip, const std::string& socket_path, Outcome outcome,
                 std::chrono::milliseconds connect_timeout) {
  kvqparcel::SendInfo m;
  m.method = kvqparcel::SendInfo::Method::EDGEVEIL;
  m.ip = ip;
  m.timestamp = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  m.edgev.emplace().captcha =
      outcome == Outcome::kPassed ? kvqparcel::Captcha::PASSED : kvqparcel::Captcha::FAILED;
  auto frame = kvqparcel::Frame(m);
  if (!frame) return;
  auto conn = unixsock::Conn::Dial(socket_path, connect_timeout);
  if (!conn) return;
  (void)conn->SetWriteDeadline(unixsock::Clock::now() + kSendTimeout);
  (void)conn->WriteOnce(*frame);
}

}  // namespace vigil::splash
