#pragma once

// The public entry of the engine: an immutable configuration, built by chaining With operations,
// turned into an engine instance by NewWAF. An instance is read-only once built and hands out
// pooled transactions to any number of threads; each transaction keeps its instance alive.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tessark/debuglog.h"
#include "tessark/matched_rule.h"
#include "tessark/plugin.h"
#include "tessark/registry.h"
#include "tessark/rule.h"

namespace tessark {

class Transaction;
class WAF;

// The bytes one transaction may hold for rule evaluation besides its body buffers: its
// collections (request data, body-processor output, TX), transformation results, matched rules
// and scratch storage. A transaction that reaches it stops evaluating and reports the failure
// (Transaction::Failure), so that only that request goes unjudged.
inline constexpr int64_t kDefaultTransactionMemoryLimit = int64_t{256} << 20;
// A transaction that held more than this is not kept for reuse once closed.
inline constexpr int64_t kPooledMemoryLimit = int64_t{8} << 20;

using ErrorCallback = std::function<void(const MatchedRule&)>;

// Closes a transaction the caller did not close and returns it to its instance's pool.
struct TransactionDeleter {
  void operator()(Transaction* tx) const;
};
using TransactionPtr = std::unique_ptr<Transaction, TransactionDeleter>;

struct BuildFailure;

class Config {
 public:
  Config() = default;

  Config WithDirectives(std::string text) const;
  Config WithDirectivesFromFile(std::string path) const;
  // Rules compiled by the caller, added in order as they are. A rule belongs to one instance:
  // the first NewWAF of this configuration (or of any copy) takes it, and a later build fails
  // with "invalid WAF config from rule: ...". A null rule is skipped.
  Config WithRules(std::vector<std::unique_ptr<Rule>> rules) const;
  Config WithDebugLogger(debuglog::Logger logger) const;
  Config WithErrorCallback(ErrorCallback cb) const;
  Config WithRequestBodyAccess() const;
  Config WithRequestBodyInMemoryLimit(int64_t bytes) const;
  Config WithRequestBodyLimit(int64_t bytes) const;
  // What one transaction may hold for evaluation; kDefaultTransactionMemoryLimit when not set.
  Config WithTransactionMemoryLimit(int64_t bytes) const;
  Config WithResponseBodyAccess() const;
  Config WithResponseBodyLimit(int64_t bytes) const;
  Config WithResponseBodyMimeTypes(std::vector<std::string> types) const;
  Config WithRootFS(std::shared_ptr<const FileSystem> fs) const;
  Config WithPersistenceEngineProvider(PersistenceEngineProvider provider) const;
  // The plug-in registry; GlobalRegistry() when not set.
  Config WithRegistry(Registry* registry) const;
  // Where the compiled pattern databases of the prefilter are kept between builds (created
  // 0700 when missing); empty (the default) compiles them on every build.
  Config WithPatternCacheDir(std::string dir) const;
  // Whether pattern operators are prefiltered (the default). Off, every rule walks its
  // selection and runs its operator: for comparing the two and for diagnosis.
  Config WithPrefilter(bool on) const;

 private:
  friend vigil::Result<std::shared_ptr<WAF>> NewWAF(const Config& config, BuildFailure* failed_at);
  // A compiled rule waiting for the instance that takes it.
  struct PendingRule {
    std::mutex mu;
    std::unique_ptr<Rule> rule;
    int id = 0;
    bool taken = false;
  };
  struct Source {
    enum Kind { kText, kFile, kRule } kind;
    std::string value;
    std::shared_ptr<PendingRule> rule;
  };
  std::vector<Source> sources_;
  bool request_body_access_ = false;
  std::optional<int64_t> request_body_limit_;
  std::optional<int64_t> request_body_in_memory_limit_;
  std::optional<int64_t> transaction_memory_limit_;
  bool response_body_access_ = false;
  std::optional<int64_t> response_body_limit_;
  std::optional<std::vector<std::string>> response_body_mime_types_;
  std::optional<debuglog::Logger> debug_logger_;
  ErrorCallback error_callback_;
  std::shared_ptr<const FileSystem> fs_;
  PersistenceEngineProvider persistence_provider_;
  Registry* registry_ = nullptr;
  std::string pattern_cache_dir_;
  bool prefilter_ = true;
};

// Builds an instance from the configuration's rule sources, in the order they were added.
vigil::Result<std::shared_ptr<WAF>> NewWAF(const Config& config);

// Where a rule source failed to parse: the innermost rule file ("_inline_" for inline text) and
// the line being read.
struct BuildFailure {
  std::string file;
  int line = 0;
};
// As above; when a rule source fails to parse, `failed_at` (if given) receives where.
vigil::Result<std::shared_ptr<WAF>> NewWAF(const Config& config, BuildFailure* failed_at);

// Closes the instance's persistence engine; "unsupported WAF type <nil>, cannot close engine"
// without an instance.
vigil::Status ClosePersistentEngine(const std::shared_ptr<WAF>& waf);

// n letters from a-z and A-Z, drawn under one process-wide lock.
std::string RandomString(size_t n);
// Creates and removes "checkfsfile<digits>" in the directory; "create file: ..." on failure.
vigil::Status IsDirWritable(const std::string& dir);

// An engine instance. Settings are public for the directives, which fill them while the instance
// is built; afterwards the instance is read-only except for its pool.
class WAF : public std::enable_shared_from_this<WAF> {
 public:
  WAF(Registry* registry);
  ~WAF();
  WAF(const WAF&) = delete;
  WAF& operator=(const WAF&) = delete;

  // A pooled transaction; an id of white space only gets a generated one and a warning.
  TransactionPtr NewTransaction();
  TransactionPtr NewTransactionWithID(std::string_view id);

  vigil::Status SetDebugLogPath(const std::string& path);
  // "invalid log level" outside 0 to 9.
  vigil::Status SetDebugLogLevel(int level);
  vigil::Status InitAuditLogWriter();
  AuditLogWriter* GetAuditLogWriter();
  vigil::Status ClosePersistentEngine();
  vigil::Status Validate() const;
  std::optional<int64_t> RequestBodyInMemoryLimit() const { return request_body_in_memory_limit; }

  Registry& registry() const { return *registry_; }

  RuleGroup rules;
  // The rules' pattern operators compiled for scanning, built with the instance.
  std::shared_ptr<const Prefilter> prefilter;
  bool request_body_access = false;
  int64_t request_body_limit = 134217728;
  std::optional<int64_t> request_body_in_memory_limit;
  int64_t transaction_memory_limit = kDefaultTransactionMemoryLimit;
  bool response_body_access = false;
  int64_t response_body_limit = 524288;
  RuleEngineStatus rule_engine = RuleEngineStatus::kOn;
  std::vector<std::string> response_body_mime_types;
  std::string web_app_id;
  std::vector<std::string> component_names;
  bool abort_on_remote_rules_fail = false;
  std::string server_signature;
  std::string tmp_dir;
  std::string sensor_id;
  std::string data_dir;
  bool upload_keep_files = false;
  uint32_t upload_file_mode = 0;
  // The most files one multipart body stores (100 unless set); 0 or less: no limit.
  int upload_file_limit = 100;
  std::string upload_dir;
  // The most bytes of a request body that are not uploaded files' content; 0 or less: no limit.
  int64_t request_body_no_files_limit = 0;
  BodyLimitAction request_body_limit_action = BodyLimitAction::kReject;
  BodyLimitAction response_body_limit_action = BodyLimitAction::kProcessPartial;
  std::string argument_separator;
  std::string producer_connector;
  std::string producer_connector_version;
  debuglog::Logger logger;
  ErrorCallback error_log_cb;
  AuditEngineStatus audit_engine = AuditEngineStatus::kOn;
  AuditLogParts audit_log_parts = "BCFH";
  std::string audit_log_format = "Native";
  vigil::regex::RegexPtr audit_log_relevant_status;
  std::shared_ptr<AuditLogWriter> audit_log_writer;
  AuditLogConfig audit_log_writer_config;
  bool audit_log_writer_initialized = false;
  int argument_limit = 1000;
  std::shared_ptr<PersistentEngine> persistence_engine;
  // Debug-log output owned by the instance (and its transactions' loggers).
  std::shared_ptr<debuglog::Output> debug_output;

 private:
  friend struct TransactionDeleter;
  void Release(Transaction* tx);
  TransactionPtr NewTransactionWithOptions(std::string id);

  Registry* registry_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Transaction>> pool_;
};

}  // namespace tessark
