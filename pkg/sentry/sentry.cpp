#include "pkg/sentry/sentry.h"

#include <execinfo.h>

#include <cstdlib>
#include <random>

#include "pkg/base/text.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/url/url.h"

namespace vigil::sentry {

namespace {

constexpr size_t kMaxQueued = 100;

// Delivery is best effort: a report that cannot be posted is dropped.
void Post(httpclient::Client& client, const Endpoint& ep, const std::string& client_name,
          const std::string& body) {
  httpclient::Request req;
  req.url = ep.store_url;
  req.headers = {
      {"Content-Type", "application/json"},
      {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}",
                                    ep.public_key, client_name)}};
  req.body = body;
  req.timeout = std::chrono::milliseconds(5000);
  req.keep_reply = false;
  (void)client.Do(req);
}

}  // namespace

Result<Endpoint> ParseDsn(std::string_view dsn) {
  auto bad = [&] { return Failf("invalid sentry DSN {}", base::GoQuote(dsn)); };
  auto u = url::Parse(dsn);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->user) return bad();
  const std::string& key = u->user->username;
  const size_t last = u->path.rfind('/');
  if (key.empty() || u->host.empty() || last == std::string::npos) return bad();
  const std::string_view prefix = std::string_view(u->path).substr(0, last);
  const std::string_view project = std::string_view(u->path).substr(last + 1);
  if (project.empty()) return bad();
  return Endpoint{fmt::format("{}://{}{}/api/{}/store/", u->scheme, u->host, prefix, project), key};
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
  httpclient::Client http;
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
    Post(http, ep, client_, body);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    cv_.notify_all();
  }
}

}  // namespace vigil::sentry
