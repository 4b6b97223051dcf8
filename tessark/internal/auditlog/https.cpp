// The "https" audit log writer: records are formatted in the transaction's logging phase and
// posted by one background thread from a bounded queue, so an endpoint that is slow or hangs
// never delays a verdict.

#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "fmt/format.h"
#include "pkg/base/text.h"
#include "tessark/internal/auditlog/auditlog.h"

namespace tessark::auditlog {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The URL checks of Go's url.Parse that matter here, plus the schemes the client can post to.
vigil::Status CheckURL(const std::string& url) {
  auto fail = [&](std::string why) {
    return vigil::Failf("parse {}: {}", vigil::base::GoQuote(url), why);
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
      return fail(fmt::format("invalid URL escape {}",
                              vigil::base::GoQuote(std::string_view(url).substr(i, 3))));
    }
  }
  if (!url.empty() && url.front() == ':') return fail("missing protocol scheme");
  size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return vigil::Failf("unsupported protocol scheme {}", vigil::base::GoQuote(scheme));
  }
  if (url.size() == colon + 3) return vigil::Fail("http: no Host in request URL");
  return {};
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

vigil::Status Post(CURL* curl, const std::string& url, const std::string& body,
                   std::string_view mime, std::chrono::milliseconds timeout) {
  curl_easy_reset(curl);
  std::string content_type = fmt::format("Content-Type: {}", mime);
  curl_slist* headers = curl_slist_append(nullptr, "User-Agent: Tessark+v3");
  headers = curl_slist_append(headers, content_type.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    auto kind =
        rc == CURLE_OPERATION_TIMEDOUT ? vigil::ErrorKind::kDeadline : vigil::ErrorKind::kNone;
    return vigil::Fail(vigil::Error(
        fmt::format("Post {}: {}", vigil::base::GoQuote(url), curl_easy_strerror(rc)), kind));
  }
  if (status < 200 || status > 299) return vigil::Failf("unexpected status code {}", status);
  return {};
}

// Prints delivery failures on standard error, at most one line per ten seconds.
std::function<void(const vigil::Error&)> DefaultErrorSink() {
  struct Limiter {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
    uint64_t suppressed = 0;
  };
  auto lim = std::make_shared<Limiter>();
  return [lim](const vigil::Error& err) {
    std::lock_guard lock(lim->mu);
    auto now = std::chrono::steady_clock::now();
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
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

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
  GlobalInit();
  url_ = config.target;
  formatter_ = config.formatter;
  state_ = std::make_unique<State>();
  State* st = state_.get();
  st->worker = std::thread([this, st] {
    CURL* curl = curl_easy_init();
    std::unique_lock lock(st->mu);
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
      st->cv.wait(lock, [&] { return st->stop || !st->queue.empty(); });
      if (st->stop && !drain_until) {
        drain_until = std::chrono::steady_clock::now() + options_.drain_limit;
      }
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
      State::Item item = std::move(st->queue.front());
      st->queue.pop_front();
      lock.unlock();
      vigil::Status s = curl ? Post(curl, url_, item.body, item.mime, options_.timeout)
                             : vigil::Fail("curl_easy_init failed");
      if (s) {
        ++delivered_;
      } else {
        ++failed_;
        options_.on_error(s.error());
      }
      lock.lock();
    }
    lock.unlock();
    if (curl) curl_easy_cleanup(curl);
  });
  return {};
}

vigil::Status HttpsWriter::Write(const AuditLog& log) {
  if (!state_ || !formatter_) return {};
  auto body = formatter_->Format(log);
  if (!body) return std::unexpected(body.error());
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return vigil::Fail("audit log writer closed");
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

vigil::Status HttpsWriter::Deliver(const std::string& body, std::string_view mime) {
  if (url_.empty()) return vigil::Fail("audit log writer not initialized");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return vigil::Fail("curl_easy_init failed");
  auto s = Post(curl, url_, body, mime, options_.timeout);
  curl_easy_cleanup(curl);
  return s;
}

vigil::Status HttpsWriter::Close() { return {}; }

}  // namespace tessark::auditlog
