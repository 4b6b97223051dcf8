// The "https" audit log writer: records are formatted in the transaction's logging phase and
// posted by one background thread from a bounded queue, so an endpoint that is slow or hangs
// never delays a verdict.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "fmt/format.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/url/url.h"
#include "tessark/internal/auditlog/auditlog.h"

namespace tessark::auditlog {

namespace {

// The target must parse as a URL, and the client posts only over http and https to a host.
vigil::Status CheckURL(const std::string& target) {
  // Init calls this before it starts the thread, so an unusable target is reported once at setup
  // and not again for each record.
  auto u = vigil::url::Parse(target);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return vigil::Failf("unsupported protocol scheme {}", vigil::base::GoQuote(u->scheme));
  }
  if (u->host.empty()) return vigil::Fail("http: no Host in request URL");
  return {};
}

// Makes a single attempt with no retry. Any status outside 200 to 299 is an error, even though the
// exchange itself worked.
vigil::Status Post(vigil::httpclient::Client& client, const std::string& url,
                   const std::string& body, std::string_view mime,
                   std::chrono::milliseconds timeout) {
  vigil::httpclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "Tessark+v3"}, {"Content-Type", std::string(mime)}};
  req.body = body;
  req.timeout = timeout;
  req.keep_reply = false;
  auto out = client.Do(req);
  if (!out) return std::unexpected(vigil::httpclient::UrlError(req, out.error()));
  if (out->status < 200 || out->status > 299) {
    return vigil::Failf("unexpected status code {}", out->status);
  }
  return {};
}

// Prints delivery failures on standard error, at most one line per ten seconds.
std::function<void(const vigil::Error&)> DefaultErrorSink() {
  struct Limiter {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
    uint64_t suppressed = 0;
  };
  // std::function needs a copyable callable and a mutex cannot be copied, so the state is shared:
  // copies of the sink obey one common limit.
  auto lim = std::make_shared<Limiter>();
  return [lim](const vigil::Error& err) {
    std::lock_guard lock(lim->mu);
    auto now = std::chrono::steady_clock::now();
    // A zero time means nothing was printed yet, so the first failure always shows. With failures
    // at 0, 3, 7 and 12 seconds, lines appear at 0 and 12, the second reporting 2 not shown.
    if (lim->last != std::chrono::steady_clock::time_point{} &&
        now - lim->last < std::chrono::seconds(10)) {
      ++lim->suppressed;
      return;
    }
    lim->last = now;
    fmt::print(stderr, "tessark: https audit log: {} ({} earlier failures not shown)\n", err.text(),
               lim->suppressed);
    lim->suppressed = 0;
  };
}

}  // namespace

// What callers and the worker share. mu guards queue and stop; mime does not own its characters,
// so they must outlive the queued item.
struct HttpsWriter::State {
  struct Item {
    std::string body;
    std::string_view mime;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool stop = false;
  std::thread worker;
};

HttpsWriter::HttpsWriter() : HttpsWriter(Options{}) {}

HttpsWriter::HttpsWriter(Options options) : options_(std::move(options)) {
  if (!options_.on_error) options_.on_error = DefaultErrorSink();
  // A capacity of zero would make Write reject every record.
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

// Setting stop under the lock keeps the worker from missing it between testing its condition and
// going to sleep. The join is needed because the thread uses this object's members; it can last
// through the current post and the draining.
HttpsWriter::~HttpsWriter() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

vigil::Status HttpsWriter::Init(const AuditLogConfig& config) {
  if (state_) return vigil::Fail("audit log writer already initialized");
  // Without a target nothing is sent, as with the file writers.
  if (config.target.empty()) return {};
  if (auto s = CheckURL(config.target); !s) return s;
  // Set before the thread starts, because the worker reads url_ without a lock.
  url_ = config.target;
  formatter_ = config.formatter;
  state_ = std::make_unique<State>();
  State* st = state_.get();
  st->worker = std::thread([this, st] {
    vigil::httpclient::Client client;  // keeps its connection to the endpoint between records
    std::unique_lock lock(st->mu);
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
      st->cv.wait(lock, [&] { return st->stop || !st->queue.empty(); });
      // The deadline is fixed the first time stop is seen, so later rounds do not extend it. It is
      // tested only between posts, so one started just before it may still run for its full
      // timeout.
      if (st->stop && !drain_until) {
        drain_until = std::chrono::steady_clock::now() + options_.drain_limit;
      }
      // The wait returns with an empty queue only when stop is set, so this is the normal way out.
      if (st->queue.empty()) break;
      if (drain_until && std::chrono::steady_clock::now() >= *drain_until) {
        size_t n = st->queue.size();
        st->queue.clear();
        dropped_ += n;
        lock.unlock();
        options_.on_error(
            vigil::Error(fmt::format("dropped {} queued audit records at shutdown", n)));
        lock.lock();
        break;
      }
      // The record is taken out before unlocking, so writers can add more during a slow post. A
      // failed one is counted and reported, not queued again.
      State::Item item = std::move(st->queue.front());
      st->queue.pop_front();
      lock.unlock();
      vigil::Status s = Post(client, url_, item.body, item.mime, options_.timeout);
      if (s) {
        ++delivered_;
      } else {
        ++failed_;
        options_.on_error(s.error());
      }
      lock.lock();
    }
  });
  return {};
}

// Formats on the caller's thread before taking the lock, so the worker never touches log. Without
// a target or formatter it succeeds and sends nothing.
vigil::Status HttpsWriter::Write(const AuditLog& log) {
  if (!state_ || !formatter_) return {};
  auto body = formatter_->Format(log);
  if (!body) return std::unexpected(body.error());
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return vigil::Fail("audit log writer closed");
    // When full, the new record is dropped and the waiting ones are kept. The record being posted
    // has already left the queue and does not count.
    if (state_->queue.size() >= options_.queue_capacity) {
      ++dropped_;
      return vigil::Failf("audit log delivery queue full ({} records), record dropped",
                          options_.queue_capacity);
    }
    state_->queue.push_back({std::move(*body), formatter_->MIME()});
  }
  state_->cv.notify_one();
  return {};
}

// Posts on the calling thread with a client of its own, bypassing queue and counters, so the
// caller gets the result directly.
vigil::Status HttpsWriter::Deliver(const std::string& body, std::string_view mime) {
  if (url_.empty()) return vigil::Fail("audit log writer not initialized");
  vigil::httpclient::Client client;
  return Post(client, url_, body, mime, options_.timeout);
}

// The worker keeps running after this; draining and joining happen in the destructor.
vigil::Status HttpsWriter::Close() { return {}; }

}  // namespace tessark::auditlog
