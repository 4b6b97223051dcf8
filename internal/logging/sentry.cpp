/*
 * Turns ERROR and FATAL log lines into JSON events for a remote reporting service, through one
 * reporter shared by the process. A configuration pass decides from the address, the agent
 * configuration and the identity file whether reporting is on, and creates or redirects the
 * transport. detail::Write passes its lines to RemoteSend; Send filters them by level, thins out
 * repeats with the sampler, builds the event and queues it. An atomic flag gates sending and
 * flushing, one mutex guards the settings copied into events and another the transport pointer.
 */
#include "internal/logging/sentry.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/logging/sampler.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"
#include "pkg/sentry/sentry.h"

namespace vigil::logging {

namespace {

// Read by DoConfigure without a lock, so it must not be changed while a configuration pass may be
// running.
std::string g_identity_path = "/var/kelvara/license.json";

// The daemon's error reporter: events are built by any thread that logs an error and handed to
// the shared transport, whose sender thread posts them, so that logging never waits on the
// network.
class SentryReporter {
 public:
  static SentryReporter& Get() {
    static auto* r = new SentryReporter();  // never destroyed: threads may log until _exit
    return *r;
  }

  Status Configure(const std::string& dsn, const std::string& agent_config_path,
                   const std::string& release) {
    // Starts as false so that an early return, failed or not, switches reporting off even if an
    // earlier pass had enabled it.
    bool on = false;
    Status st = DoConfigure(dsn, agent_config_path, release, on);
    enabled_.store(on, std::memory_order_release);
    return st;
  }

  void Send(Level level, std::string_view format, std::string_view text) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    // Has to stay ahead of the lock on mut_: DoConfigure logs at DEBUG and INFO while holding it,
    // and those lines come back here on the same thread. An ERROR logged there with reporting
    // enabled would lock mut_ twice.
    if (level != Level::kFatal && level != Level::kError) return;
    if (format.empty() || text.empty()) return;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Sampling by format, not text, makes messages that differ only in their arguments share a
    // count. Dropped ones skip the stack walk below.
    if (!sampler_.ShouldLog(level == Level::kFatal, format, now)) return;

    // Collected before the lock is taken, so that walking the stack does not hold up other
    // threads.
    nlohmann::json st_frames = sentry::StackFrames();

    std::string body;
    {
      // A later configuration pass may rewrite release_ and server_id_, so both are read under the
      // lock.
      std::lock_guard lock(mut_);
      nlohmann::json ev;
      ev["event_id"] = sentry::NewEventId();
      ev["timestamp"] = static_cast<double>(now) / 1e9;
      ev["level"] = level == Level::kFatal ? "fatal" : "error";
      ev["logger"] = "kelvara-vigild";
      ev["platform"] = "native";
      ev["message"] = std::string(text);
      ev["release"] = release_;
      ev["user"] = {{"id", server_id_}};
      ev["stacktrace"] = {{"frames", std::move(st_frames)}};
      // Log text may hold bytes that are not valid UTF-8; the replace handler substitutes them
      // where the default one would throw out of the logging call.
      body = ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (sentry::Transport* t = transport()) t->Send(std::move(body));
  }

  void Flush(std::chrono::milliseconds limit) {
    if (!enabled_.load()) return;
    if (sentry::Transport* t = transport()) t->Flush(limit);
  }

 private:
  // Created once and never destroyed, so the pointer stays valid after the lock.
  sentry::Transport* transport() {
    std::lock_guard lock(t_mu_);
    return transport_.get();
  }

  Status DoConfigure(const std::string& dsn, const std::string& agent_config_path,
                     const std::string& release, bool& on) {
    if (dsn.empty()) {
      LogDebug("Sentry address is not set, Sentry disabled.");
      return {};
    }
    // ERROR_REPORTING.enable of the agent configuration's first document.
    std::ifstream in(agent_config_path, std::ios::binary);
    if (!in) {
      // The stream does not give a cause, so errno decides: a missing file is an ordinary reason
      // to stay disabled and counts as success, anything else is returned as an error.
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
      // An empty document or a bare scalar is not a map and simply leaves enable false.
      if (root.IsMap() && root["ERROR_REPORTING"] && root["ERROR_REPORTING"].IsMap() &&
          root["ERROR_REPORTING"]["enable"]) {
        // A value that is not a boolean throws here and is returned as a yaml error, with
        // reporting off.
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
    std::stringstream id_text;
    id_text << id_in.rdbuf();
    auto j = gojson::ParseWhole(id_text.str());
    if (!j) return Fail(fmt::format("invalid server identity {}: {}", g_identity_path, j.error()));
    if (!j->is_object()) return Fail("json: cannot unmarshal into the server identity record");
    std::string server_id;
    if (const auto it = j->find("id"); it != j->end() && it->is_string()) {
      server_id = it->get<std::string>();
    }

    std::lock_guard lock(mut_);
    // Repeated passes with the same address and identity keep the existing transport. The flag
    // must still be set, or Configure would switch reporting off.
    if (dsn == dsn_ && server_id == server_id_) {
      LogDebug("Sentry was already initialized.");
      on = true;
      return {};
    }
    // Parsed before any setting is stored, so a bad address is not remembered and cannot pass for
    // an initialized one next time.
    auto ep = sentry::ParseDsn(dsn);
    if (!ep) return Fail(ep.error());
    {
      // Lock order is mut_ first, then t_mu_. The existing transport is redirected, not replaced,
      // because other threads may be using the pointer they got from transport().
      std::lock_guard t(t_mu_);
      if (transport_) {
        transport_->SetEndpoint(*ep);
      } else {
        transport_ = std::make_unique<sentry::Transport>(*ep, "kelvara-vigild/1");
      }
    }
    release_ = release;
    dsn_ = dsn;
    server_id_ = server_id;
    // Written whatever the level, so that operators always see where reports go.
    detail::Write(Level::kInfo, "Sentry initialized: server=%q, release=%q",
                  fmt::format("Sentry initialized: server={}, release={}", base::GoQuote(server_id),
                              base::GoQuote(release)));
    on = true;
    return {};
  }

  std::mutex mut_;
  std::string dsn_, server_id_, release_;
  std::atomic<bool> enabled_{false};
  Sampler sampler_;

  std::mutex t_mu_;
  std::unique_ptr<sentry::Transport> transport_;  // created by the first enabling configuration
};

}  // namespace

void RemoteSend(Level level, std::string_view format, std::string_view text) {
  SentryReporter::Get().Send(level, format, text);
}

Status LogSetupSentry(const std::string& dsn, const std::string& agent_config_path,
                      const std::string& release) {
  return SentryReporter::Get().Configure(dsn, agent_config_path, release);
}

// RunWithPanicHandler calls this just before terminating, so that the FATAL report has a chance to
// leave the process. While reporting is disabled it returns at once.
void LogShutdown() { SentryReporter::Get().Flush(std::chrono::seconds(5)); }

void SetServerIdentityPathForTest(std::string path) { g_identity_path = std::move(path); }

}  // namespace vigil::logging
