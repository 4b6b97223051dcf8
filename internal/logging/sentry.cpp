#include "internal/logging/sentry.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "internal/logging/sampler.h"
#include "pkg/base/text.h"

namespace vigil::logging {

namespace {

constexpr size_t kMaxQueued = 100;

std::string g_identity_path = "/var/kelvara/license.json";

std::string RandomHex32() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (char& c : s) c = kHex[rng() & 0xF];
  return s;
}

// A small client for the error-reporting protocol: events are queued by any thread and posted by
// one sender thread with libcurl, so that logging never waits on the network.
class SentryReporter {
 public:
  static SentryReporter& Get() {
    static auto* r = new SentryReporter();  // never destroyed: threads may log until _exit
    return *r;
  }

  Status Configure(const std::string& dsn, const std::string& agent_config_path,
                   const std::string& release) {
    bool on = false;
    Status st = DoConfigure(dsn, agent_config_path, release, on);
    enabled_.store(on, std::memory_order_release);
    return st;
  }

  void Send(Level level, std::string_view format, std::string_view text) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    if (level != Level::kFatal && level != Level::kError) return;
    if (format.empty() || text.empty()) return;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (!sampler_.ShouldLog(level == Level::kFatal, format, now)) return;

    void* frames[64];
    int n = backtrace(frames, 64);
    char** syms = backtrace_symbols(frames, n);
    nlohmann::json st_frames = nlohmann::json::array();
    for (int i = n - 1; i >= 0; --i) {
      nlohmann::json f;
      f["instruction_addr"] = fmt::format("{}", frames[i]);
      if (syms != nullptr) f["function"] = syms[i];
      st_frames.push_back(std::move(f));
    }
    free(syms);

    std::string body;
    {
      std::lock_guard lock(mut_);
      nlohmann::json ev;
      ev["event_id"] = RandomHex32();
      ev["timestamp"] = static_cast<double>(now) / 1e9;
      ev["level"] = level == Level::kFatal ? "fatal" : "error";
      ev["logger"] = "kelvara-vigild";
      ev["platform"] = "native";
      ev["message"] = std::string(text);
      ev["release"] = release_;
      ev["user"] = {{"id", server_id_}};
      ev["stacktrace"] = {{"frames", std::move(st_frames)}};
      body = ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::lock_guard lock(q_mu_);
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(body));
    q_cv_.notify_all();
  }

  void Flush(std::chrono::milliseconds limit) {
    if (!enabled_.load()) return;
    std::unique_lock lock(q_mu_);
    q_cv_.wait_for(lock, limit, [this] { return queue_.empty() && in_flight_ == 0; });
  }

 private:
  Status DoConfigure(const std::string& dsn, const std::string& agent_config_path,
                     const std::string& release, bool& on) {
    if (dsn.empty()) {
      LogDebug("Sentry address is not set, Sentry disabled.");
      return {};
    }
    // ERROR_REPORTING.enable of the agent configuration's first document.
    std::ifstream in(agent_config_path, std::ios::binary);
    if (!in) {
      if (errno == ENOENT) {
        LogDebug("Config '{}' not found, Sentry disabled.", agent_config_path);
        return {};
      }
      return Fail(Error::Path("open", agent_config_path, errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    bool enable = false;
    try {
      YAML::Node root = YAML::Load(content);
      if (root.IsMap() && root["ERROR_REPORTING"] && root["ERROR_REPORTING"].IsMap() &&
          root["ERROR_REPORTING"]["enable"]) {
        enable = root["ERROR_REPORTING"]["enable"].as<bool>();
      }
    } catch (const YAML::Exception& e) {
      return Fail(fmt::format("yaml: {}", e.what()));
    }
    if (!enable) {
      LogDebug("Sentry is disabled in config.");
      return {};
    }

    std::ifstream id_in(g_identity_path, std::ios::binary);
    if (!id_in) {
      if (errno == ENOENT) {
        LogDebug("Server is not registered yet, Sentry disabled.");
        return {};
      }
      return Fail(Error::Path("open", g_identity_path, errno));
    }
    std::string server_id;
    try {
      nlohmann::json j = nlohmann::json::parse(id_in);
      if (j.is_object() && j.contains("id") && j["id"].is_string()) {
        server_id = j["id"].get<std::string>();
      } else if (!j.is_object()) {
        return Fail("json: cannot unmarshal into the server identity record");
      }
    } catch (const nlohmann::json::exception& e) {
      return Fail(fmt::format("invalid server identity {}: {}", g_identity_path, e.what()));
    }

    std::lock_guard lock(mut_);
    if (dsn == dsn_ && server_id == server_id_) {
      LogDebug("Sentry was already initialized.");
      on = true;
      return {};
    }
    auto ep = ParseSentryDsn(dsn);
    if (!ep) return Fail(ep.error());
    {
      std::lock_guard q(q_mu_);
      endpoint_ = *ep;
    }
    release_ = release;
    dsn_ = dsn;
    server_id_ = server_id;
    StartSender();
    // Written whatever the level, so that operators always see where reports go.
    detail::Write(Level::kInfo, "Sentry initialized: server=%q, release=%q",
                  fmt::format("Sentry initialized: server={}, release={}", base::GoQuote(server_id),
                              base::GoQuote(release)));
    on = true;
    return {};
  }

  void StartSender() {
    if (sender_started_) return;
    sender_started_ = true;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The reporter lives until the process exits (_exit after LogShutdown), so its sender
    // thread is never joined.
    std::thread([this] { SenderLoop(); }).detach();
  }

  void SenderLoop() {
    for (;;) {
      std::string body;
      SentryEndpoint ep;
      {
        std::unique_lock lock(q_mu_);
        q_cv_.wait(lock, [this] { return !queue_.empty(); });
        body = std::move(queue_.front());
        queue_.pop_front();
        ep = endpoint_;
        ++in_flight_;
      }
      Post(ep, body);
      {
        std::lock_guard lock(q_mu_);
        --in_flight_;
      }
      q_cv_.notify_all();
    }
  }

  static void Post(const SentryEndpoint& ep, const std::string& body) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return;
    std::string auth = fmt::format(
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client=kelvara-vigild/1",
        ep.public_key);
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

  std::mutex mut_;
  std::string dsn_, server_id_, release_;
  std::atomic<bool> enabled_{false};
  Sampler sampler_;
  bool sender_started_ = false;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  SentryEndpoint endpoint_;
};

}  // namespace

Result<SentryEndpoint> ParseSentryDsn(std::string_view dsn) {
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
  return SentryEndpoint{fmt::format("{}://{}{}/api/{}/store/", scheme, host, prefix, project),
                        std::string(key)};
}

void RemoteSend(Level level, std::string_view format, std::string_view text) {
  SentryReporter::Get().Send(level, format, text);
}

Status LogSetupSentry(const std::string& dsn, const std::string& agent_config_path,
                      const std::string& release) {
  return SentryReporter::Get().Configure(dsn, agent_config_path, release);
}

void LogShutdown() { SentryReporter::Get().Flush(std::chrono::seconds(5)); }

void SetServerIdentityPathForTest(std::string path) { g_identity_path = std::move(path); }

}  // namespace vigil::logging
