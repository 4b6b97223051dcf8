#include "pkg/sentry/sentry.h"

#include <curl/curl.h>
#include <execinfo.h>

#include <cstdlib>
#include <random>

#include "pkg/base/text.h"

namespace vigil::sentry {

namespace {

constexpr size_t kMaxQueued = 100;

void Post(const Endpoint& ep, const std::string& client, const std::string& body) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return;
  std::string auth =
      fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client={}",
                  ep.public_key, client);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, ep.store_url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

}  // namespace

Result<Endpoint> ParseDsn(std::string_view dsn) {
  auto bad = [&] { return Failf("invalid sentry DSN {}", base::GoQuote(dsn)); };
  size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return bad();
  std::string_view scheme = dsn.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = dsn.substr(scheme_end + 3);
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return bad();
  std::string_view key = rest.substr(0, at);
  size_t colon = key.find(':');
  if (colon != std::string_view::npos) key = key.substr(0, colon);
  std::string_view host = rest.substr(at + 1, slash - at - 1);
  std::string_view path = rest.substr(slash);
  size_t last = path.find_last_of('/');
  std::string_view prefix = path.substr(0, last);
  std::string_view project = path.substr(last + 1);
  if (key.empty() || host.empty() || project.empty()) return bad();
  return Endpoint{fmt::format("{}://{}{}/api/{}/store/", scheme, host, prefix, project),
                  std::string(key)};
}

std::string NewEventId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (char& c : s) c = kHex[rng() & 0xF];
  return s;
}

double Timestamp(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

nlohmann::json StackFrames(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  nlohmann::json out = nlohmann::json::array();
  for (int i = n - 1; i > skip; --i) {
    nlohmann::json f;
    f["instruction_addr"] = fmt::format("{}", frames[i]);
    if (syms != nullptr) f["function"] = syms[i];
    out.push_back(std::move(f));
  }
  free(syms);
  return out;
}

Transport::Transport(Endpoint endpoint, std::string client)
    : endpoint_(std::move(endpoint)), client_(std::move(client)) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  sender_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Transport::~Transport() {
  sender_.request_stop();
  cv_.notify_all();
}

void Transport::SetEndpoint(Endpoint endpoint) {
  std::lock_guard lock(mu_);
  endpoint_ = std::move(endpoint);
}

void Transport::Send(std::string body) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.push_back(std::move(body));
  cv_.notify_all();
}

bool Transport::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return queue_.empty() && in_flight_ == 0; });
}

void Transport::Loop(std::stop_token stop) {
  for (;;) {
    std::string body;
    Endpoint ep;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      ep = endpoint_;
      ++in_flight_;
    }
    Post(ep, client_, body);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    cv_.notify_all();
  }
}

}  // namespace vigil::sentry
