/*
 * Counts how long operations take and how often features fire, and posts the figures as JSON at a
 * fixed interval. Recording threads only touch atomics, while each send empties these into one
 * body, so a figure goes out at most once even when sends overlap. A loop thread wakes on each
 * tick and starts a separate thread per send, so a slow server does not delay the next tick. The
 * mutex guards the list of those threads and the start of the loop, not the figures. Stop ends the
 * loop first and then waits for the sends still running.
 */
#include "internal/stat/collector.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/logging/logging.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/httpclient.h"

namespace vigil::stat {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kHeartbeatPeriod = 43200;  // seconds
constexpr auto kDefaultSendTimeout = 300s;
constexpr int64_t kDefaultInterval = 600;  // seconds
// Used when the settings name no slots, so a histogram has at least one slot and slots.back() in
// CollectBody has something to read.
const std::vector<int64_t> kDefaultSlots = {100, 500, 1000, 2000};

// Wall clock rather than steady clock, because the value is also sent as the timestamp of each
// entry.
int64_t SystemNowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `first` is carried from call to call by CollectBody, so the comma goes before every entry but
// the first and an empty list stays valid JSON.
void AppendEntry(std::string& body, bool& first, const std::string& name, uint64_t value,
                 int64_t now) {
  if (!first) body.push_back(',');
  first = false;
  // Names are built from fixed texts and numbers: nothing to escape.
  body += fmt::format(R"({{"name":"{}","value":{},"ctimestamp":{}}})", name, value, now);
}

// Runs on each send, so a token replaced on disk is picked up without a restart. An empty file
// gives an empty string, not an error.
Result<std::string> ReadToken(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::Path("open", path, errno));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail(Error::Path("read", path, EIO));
  return ss.str();
}

}  // namespace

// The arrays are sized from slots_, which must therefore stay declared before them in the class.
// The extra element is the overflow bucket.
MetricCounter::MetricCounter(const std::vector<int64_t>& slots_ms)
    : slots_(slots_ms.empty() ? kDefaultSlots : slots_ms),
      success_(new std::atomic<uint64_t>[slots_.size() + 1]),
      failure_(new std::atomic<uint64_t>[slots_.size() + 1]) {
  // The bound is inclusive to reach the overflow bucket at index slots_.size().
  for (size_t i = 0; i <= slots_.size(); ++i) {
    success_[i].store(0, std::memory_order_relaxed);
    failure_[i].store(0, std::memory_order_relaxed);
  }
}

// Finds the first slot that is not below the duration, so slots must be in ascending order. With
// 100, 500, 1000 and 2000, 101 ms lands at index 1 (le_500ms), and 2001 ms passes every slot and
// lands at index 4, the overflow bucket.
void MetricCounter::Record(std::chrono::nanoseconds d, bool success) {
  // The cast drops the fraction, so a duration less than a millisecond over a slot still counts
  // within it.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  size_t i = 0;
  while (i < slots_.size() && slots_[i] < ms) ++i;
  (success ? success_ : failure_)[i].fetch_add(1, std::memory_order_relaxed);
}

// Reading and resetting is one atomic step: a Record running at the same time lands either in this
// result or in the next one. Relaxed order is enough since the counts guard no other data.
uint64_t MetricCounter::Take(bool success, size_t index) {
  return (success ? success_ : failure_)[index].exchange(0, std::memory_order_relaxed);
}

// The histograms read cfg_, not the moved-from parameter, which works because cfg_ is declared
// before them.
ApiStatCollector::ApiStatCollector(Config cfg, std::function<int64_t()> now_unix,
                                   std::chrono::milliseconds tick)
    : cfg_(std::move(cfg)),
      now_unix_(now_unix ? std::move(now_unix) : SystemNowUnix),
      tick_(tick),
      network_(cfg_.DelayMetricSlots),
      verdict_(cfg_.DelayMetricSlots),
      tessark_request_(cfg_.DelayMetricSlots),
      tessark_log_(cfg_.DelayMetricSlots),
      l7prot_match_(cfg_.DelayMetricSlots),
      yaml_(cfg_.DelayMetricSlots) {
  if (tick_.count() <= 0) {
    // An interval of zero or less would send without pause: use the default instead.
    const int64_t seconds = cfg_.StatSendInterval > 0 ? cfg_.StatSendInterval : kDefaultInterval;
    tick_ = std::chrono::seconds(seconds);
  }
  if (cfg_.SendTimeout.count() <= 0) cfg_.SendTimeout = kDefaultSendTimeout;
}

// The loop and send threads use `this`, so they must be joined before any member is destroyed.
ApiStatCollector::~ApiStatCollector() { Stop(); }

// The level is tested before the arguments are evaluated, so durations are not formatted when
// tracing is off.
#define VIGIL_STAT_TRACE(...) \
  if (logging::Enabled(logging::Level::kTrace)) logging::LogTrace(__VA_ARGS__)

void ApiStatCollector::SetNetworkDelay(std::chrono::nanoseconds d, bool success) {
  network_.Record(d, success);
  VIGIL_STAT_TRACE("stats: networking took {}, success? {}", base::FormatDuration(d), success);
}
void ApiStatCollector::SetVerdictDelay(std::chrono::nanoseconds d, bool success) {
  verdict_.Record(d, success);
  VIGIL_STAT_TRACE("stats: verdict took {}, success? {}", base::FormatDuration(d), success);
}
void ApiStatCollector::SetTessarkProcessRequestDelay(std::chrono::nanoseconds d, bool success) {
  tessark_request_.Record(d, success);
  VIGIL_STAT_TRACE("stats: tessark request processing took {}, success? {}",
                   base::FormatDuration(d), success);
}
void ApiStatCollector::SetTessarkProcessLogDelay(std::chrono::nanoseconds d, bool success) {
  tessark_log_.Record(d, success);
  VIGIL_STAT_TRACE("stats: tessark log processing took {}, success? {}", base::FormatDuration(d),
                   success);
}
void ApiStatCollector::SetL7ProtMatchDelay(std::chrono::nanoseconds d, bool success) {
  l7prot_match_.Record(d, success);
  VIGIL_STAT_TRACE("stats: l7prot match took {}, success? {}", base::FormatDuration(d), success);
}
// There is no outcome to report here, so the fail buckets of this histogram stay zero and never
// appear in a body.
void ApiStatCollector::SetYamlEvaluateDelay(std::chrono::nanoseconds d) {
  yaml_.Record(d, true);
  VIGIL_STAT_TRACE("stats: yaml evaluate took {}", base::FormatDuration(d));
}
void ApiStatCollector::AddUamTriggered() {
  uam_triggered_.fetch_add(1, std::memory_order_relaxed);
  logging::LogTrace("stats: uam rule triggered");
}
void ApiStatCollector::AddL7ProtTriggered() {
  l7prot_triggered_.fetch_add(1, std::memory_order_relaxed);
  logging::LogTrace("stats: l7prot rate limit triggered");
}

// The flag is set before the heartbeat time is cleared, so a send that sees the zero also sees the
// feature as on. Repeating the same state changes nothing.
void ApiStatCollector::SetEnabled(std::atomic<bool>& flag, bool enabled) {
  const bool previous = flag.exchange(enabled);
  // A feature that was just switched on is announced with the next send.
  if (enabled && !previous) heartbeat_at_.store(0);
}
void ApiStatCollector::SetUamEnabled(bool enabled) {
  SetEnabled(uam_enabled_, enabled);
  logging::LogTrace("stats: uam enabled = {}", enabled);
}
void ApiStatCollector::SetL7ProtEnabled(bool enabled) {
  SetEnabled(l7prot_enabled_, enabled);
  logging::LogTrace("stats: l7prot enabled = {}", enabled);
}

#undef VIGIL_STAT_TRACE

// Empties the figures as it goes, so the caller owns the only copy and must deliver it or lose it.
// Zero counts are left out.
std::string ApiStatCollector::CollectBody(int64_t now) {
  std::string body = R"({"payload":[)";
  bool first = true;
  const std::pair<const char*, MetricCounter*> histograms[] = {
      {"network", &network_},
      {"verdict", &verdict_},
      {"tessark.process.request", &tessark_request_},
      {"tessark.process.log", &tessark_log_},
      {"l7prot.match", &l7prot_match_},
      {"yaml.evaluate", &yaml_}};
  for (const auto& [name, h] : histograms) {
    for (const bool success : {true, false}) {
      const std::string prefix = fmt::format("{}.{}", name, success ? "success" : "fail");
      const auto& slots = h->slots();
      for (size_t k = 0; k < slots.size(); ++k) {
        if (const uint64_t v = h->Take(success, k); v != 0) {
          AppendEntry(body, first, fmt::format("edgeveil.{}.delay.le_{}ms", prefix, slots[k]), v,
                      now);
        }
      }
      if (const uint64_t v = h->Take(success, slots.size()); v != 0) {
        AppendEntry(body, first, fmt::format("edgeveil.{}.delay.gt_{}ms", prefix, slots.back()), v,
                    now);
      }
    }
  }
  if (const uint64_t v = uam_triggered_.exchange(0); v != 0) {
    AppendEntry(body, first, "edgeveil.uam.triggered", v, now);
  }
  if (const uint64_t v = l7prot_triggered_.exchange(0); v != 0) {
    AppendEntry(body, first, "edgeveil.l7prot.triggered", v, now);
  }
  int64_t last = heartbeat_at_.load();
  // With overlapping sends only one wins the exchange and reports the heartbeat. If SetEnabled
  // clears a nonzero time in between, the exchange fails and the next send announces the feature.
  // The time advances even when both features are off.
  if (now - last >= kHeartbeatPeriod && heartbeat_at_.compare_exchange_strong(last, now)) {
    if (uam_enabled_.load()) AppendEntry(body, first, "edgeveil.uam.enabled", 1, now);
    if (l7prot_enabled_.load()) AppendEntry(body, first, "edgeveil.l7prot.enabled", 1, now);
  }
  body += "]}\n";
  return body;
}

// The token is checked before any figure is taken, so a token failure keeps the figures for the
// next send. After CollectBody, a failed transfer loses them.
Status ApiStatCollector::Send() {
  auto token = ReadToken(cfg_.TokenPath);
  if (!token) {
    return Fail(Error::Wrap("dispatch cancelled because token retrieval failed", token.error()));
  }
  // A token file ends with a line feed, which must not reach the header.
  const std::string_view trimmed = base::TrimSpace(*token);
  // Trimming only removes breaks at the ends; one inside the token would split the X-Auth header.
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("dispatch cancelled because token retrieval failed: token holds a line break");
  }
  const std::string body = CollectBody(now_unix_());

  httpclient::Request req;
  req.url = cfg_.StatSendUrl;
  req.headers = {{"Content-Type", "application/json"}, {"X-Auth", std::string(trimmed)}};
  req.body = body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.SendTimeout);
  req.no_proxy = true;
  req.verify_tls = !cfg_.InsecureSkipVerify;
  req.keep_reply = false;
  // Stop ends a send in flight.
  req.cancel = &stopping_;
  auto out = httpclient::Do(req);
  if (!out) return Fail(httpclient::UrlError(req, out.error()));
  return {};
}

// A second call while the loop thread exists does nothing. After Stop, a new loop would end at
// once, since stopping_ is never cleared.
void ApiStatCollector::Run() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return;
  loop_ = std::thread([this] { logging::RunWithPanicHandler([this] { Loop(); }); });
}

// Holds mu_ except while waiting. The first send comes one full interval after the start, and a
// stop ends the loop without a last send.
void ApiStatCollector::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Each tick comes one interval after the previous one, whatever a send costs.
    if (cv_.wait_for(lock, tick_, [this] { return Stopping(); })) return;
    // Reap finished sends so that the list stays short over months.
    for (auto it = sends_.begin(); it != sends_.end();) {
      // Only finished threads are joined, so this never waits for a slow server while holding mu_.
      if (it->done->load()) {
        it->thread.join();
        it = sends_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared because the thread may start, and even finish, before its list entry exists.
    auto done = std::make_shared<std::atomic<bool>>(false);
    sends_.push_back(SendTask{std::thread([this, done] {
                                logging::RunWithPanicHandler([this] {
                                  if (auto st = Send(); !st) {
                                    logging::LogWarning("failed to send statistics to server: {}",
                                                        st.error());
                                  }
                                });
                                done->store(true);
                              }),
                              done});
  }
}

// The order matters: the loop must be gone before the list is emptied, or it could add a send that
// nobody joins.
void ApiStatCollector::Stop() {
  {
    // Setting the flag under the mutex keeps the loop from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  std::list<SendTask> sends;
  {
    std::lock_guard lock(mu_);
    sends.swap(sends_);
  }
  for (auto& s : sends) s.thread.join();
}

}  // namespace vigil::stat
