#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/file_watch/file_watch.h"
#include "internal/modsecurity/config.h"
#include "internal/modsecurity/rule_filters.h"
#include "internal/modsecurity/rule_set_state.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/msgmodsec/message.h"
#include "pkg/base/error.h"
#include "tessark/types.h"

// The rule checker over the Tessark engine. The engine is reached through the small interfaces
// below, so that the checker's order of calls, its body-file checks and its answers can be tested
// against a recording stand-in; tessark_engine.cpp adapts the real engine.
namespace vigil::modsecurity {

// Outcome of a body write or a body phase.
struct EngineStep {
  std::optional<tessark::Interruption> interruption;
  Status status;
};

// What the checker uses of one engine transaction, in the order it calls it.
class EngineTransaction : public Transaction {
 public:
  virtual std::string_view ID() const = 0;
  virtual void SetRuleFilter(std::shared_ptr<const tessark::RuleFilter> filter) = 0;
  virtual void ProcessConnection(std::string_view client, int client_port, std::string_view server,
                                 int server_port) = 0;
  virtual void ProcessURI(std::string_view uri, std::string_view method,
                          std::string_view protocol) = 0;
  virtual void SetServerName(std::string_view name) = 0;
  virtual void AddRequestHeader(std::string_view key, std::string_view value) = 0;
  virtual void SetScriptFilename(std::string_view path) = 0;
  virtual void SetScriptUsername(std::string_view name) = 0;
  virtual std::optional<tessark::Interruption> ProcessRequestHeaders() = 0;
  virtual bool IsRequestBodyAccessible() const = 0;
  virtual EngineStep WriteRequestBody(std::string_view data) = 0;
  virtual EngineStep ProcessRequestBody() = 0;
  virtual void AddResponseHeader(std::string_view key, std::string_view value) = 0;
  virtual std::optional<tessark::Interruption> ProcessResponseHeaders(
      int status, std::string_view protocol) = 0;
  virtual bool IsResponseBodyAccessible() const = 0;
  virtual EngineStep WriteResponseBody(std::string_view data) = 0;
  virtual EngineStep ProcessResponseBody() = 0;
  virtual void ProcessLogging() = 0;
  virtual std::optional<tessark::Interruption> GetInterruption() const = 0;
  // Set once the engine stopped evaluating this request (out of memory, memory limit reached).
  virtual std::optional<Error> Failure() const { return std::nullopt; }
};

// One built engine instance; read-only and shared by all request threads.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::unique_ptr<EngineTransaction> NewTransactionWithID(std::string_view id) = 0;
  virtual Status ClosePersistentEngine() = 0;
  // Rules loaded (chain children count with their first rule).
  virtual size_t RuleCount() const { return 0; }
};

// The rule sources of one build, in load order.
struct EngineSource {
  enum Kind { kFile, kDirectives } kind;
  std::string value;
};

// Builds an engine from its sources with the process-wide persistent store and the matched-rule
// logger installed. The engine may come back together with an error (a failed build keeps it).
struct EngineBuild {
  std::shared_ptr<Engine> engine;
  Status status;
  // Where a rule source failed to parse ("file:line"), empty when unknown.
  std::string where = {};
};
using EngineBuilder = std::function<EngineBuild(const std::vector<EngineSource>& sources)>;

// Where the checker finds its rule files besides the main one.
struct CheckerPaths {
  // Versioned extra rule files (shell wildcards).
  std::string extraRulesGlob;
  // The rule-set directory whose ".conf" files are included.
  std::string ruleSetDir;
  // Where the engine keeps its compiled pattern databases between builds; empty keeps none.
  std::string patternCacheDir = {};
  // Defaults: the fixed system paths (relocatable for demos with VIGILD_ROOT).
  static CheckerPaths Default();
};

// The rule set in force across passes. A reload whose rule files fail to build keeps judging
// with the last engine that built instead of dropping to no rules; the state is published for
// the status command.
class RuleSetKeeper {
 public:
  explicit RuleSetKeeper(RuleSetState* state = nullptr);

  struct Good {
    std::shared_ptr<Engine> engine;
    size_t rules = 0;
  };
  // Records a successful build as the rule set in force.
  void Built(std::shared_ptr<Engine> engine);
  // Records a failed build; returns the last good rule set when there is one.
  std::optional<Good> Failed(std::string error);

 private:
  std::mutex mu_;
  std::optional<Good> good_;
  RuleSetState own_state_;
  RuleSetState* state_;
};

// The keeper the daemon's checkers share (publishing to ProcessRuleSetState()).
std::shared_ptr<RuleSetKeeper> ProcessRuleSetKeeper();

// The largest body taken from the message and, separately, from the body file.
inline constexpr int64_t kMaxRequestBody = 268435456;
// Only the start of a response body is inspected.
inline constexpr size_t kMaxResponseBody = 4096;
inline constexpr size_t kBodyFileChunk = 32768;

class TessarkRulesChecker final : public RulesChecker {
 public:
  // Without a keeper the checker keeps no rule set across builds (each one stands alone).
  TessarkRulesChecker(const Config& config, std::shared_ptr<file_watch::IFileWatcher> watcher,
                      EngineBuilder builder, CheckerPaths paths = CheckerPaths::Default(),
                      std::shared_ptr<RuleSetKeeper> keeper = nullptr);

  Status Init(const std::string& daemon_version) override;
  void Close() override;
  Status ClosePersistentStorage() override;
  std::unique_ptr<Transaction> NewTransactionWithID(const std::string& id) override;
  Result<std::optional<msgmodsec::Response>> ProcessRequest(const msgmodsec::RequestPhase& request,
                                                            Transaction* tx,
                                                            const Peer& peer) override;
  Result<std::optional<msgmodsec::Response>> ProcessLog(const msgmodsec::LogPhase& log,
                                                        Transaction* tx) override;

  bool initialized() const { return initialized_.load(); }

 private:
  // The two operations above, inside their guard against allocation failure.
  Result<std::optional<msgmodsec::Response>> CheckRequest(const msgmodsec::RequestPhase& request,
                                                          Transaction* tx, const Peer& peer);
  Result<std::optional<msgmodsec::Response>> CheckLog(const msgmodsec::LogPhase& log,
                                                      Transaction* tx);

  std::string rulesPath_;
  std::string appSpecificRulePath_;
  std::string disabledIdsRulePath_;
  std::shared_ptr<AppRuleFilterConfig> ruleFilter_;
  std::shared_ptr<file_watch::IFileWatcher> fileWatcher_;
  EngineBuilder builder_;
  CheckerPaths paths_;
  std::shared_ptr<RuleSetKeeper> keeper_;
  // Set once by Init before `initialized_`, read by request threads after it.
  std::shared_ptr<Engine> waf_;
  std::atomic<bool> initialized_{false};
};

// The protocol answer for an engine interruption: REDIRECT, DROP with the status, or ALLOW.
msgmodsec::Response InterruptionResponse(std::string_view id, const tessark::Interruption& it);
// Removes CR, LF and NUL so that a redirect target cannot split the web server's headers.
std::string StripHeaderUnsafe(std::string_view text);
// Whether a rule file made for `file_version` applies to the daemon's `current` version.
Result<bool> IsVersionApplicable(std::string_view current, std::string_view file_version);
// The versioned extra rule files that apply to the daemon's version, in name order.
Result<std::vector<std::string>> ApplicableExtraRuleFiles(const std::string& pattern,
                                                          std::string_view daemon_version);
// The login name owning a regular file (the final link not followed); "" on any failure.
std::string ScriptUsername(const std::string& filename);
// Feeds a spooled request body to `write` in 32768-byte chunks, at most 268435456 bytes. Only a
// regular file owned by the connecting peer's user, and not by root, is read.
EngineStep ReadRequestBodyFromFile(const std::string& path, const Peer& peer,
                                   const std::function<EngineStep(std::string_view)>& write);

// The checker over the real engine; the daemon's checkers share ProcessRuleSetKeeper().
std::shared_ptr<RulesChecker> NewTessarkRulesChecker(
    const Config& config, std::shared_ptr<file_watch::IFileWatcher> watcher,
    CheckerPaths paths = CheckerPaths::Default(),
    std::shared_ptr<RuleSetKeeper> keeper = ProcessRuleSetKeeper());

}  // namespace vigil::modsecurity
