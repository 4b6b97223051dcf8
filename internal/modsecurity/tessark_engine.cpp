/*
 * Builds a rule engine from an ordered list of directive sources and wraps it behind the
 * interfaces the rule checker uses. The checker gets a builder callback; each call produces a
 * TessarkEngine holding one WAF, and that engine hands out transactions which forward each request
 * phase to the library. Errors come back as values: a failed build carries a null engine, the
 * error and, when known, the place in the rules. Persistent collections go through an adapter onto
 * one shared store, so engines built at different times reach the same data.
 */
#include <malloc.h>

#include <atomic>

#include "internal/logging/logging.h"
#include "internal/modsecurity/persistence_store.h"
#include "internal/modsecurity/tessark_checker.h"
#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

// Joins the rule checker to the Tessark engine: the engine instance, its transactions, the
// process-wide persistent store and the matched-rule logger.
namespace vigil::modsecurity {

namespace {

// Memory a request thread freed stays with its allocator arena, and the process keeps the pages:
// after a transaction that held this much, free pages go back to the system (one thread at a
// time; others skip it meanwhile).
constexpr int64_t kReleaseFreedAfter = 16 << 20;

// Lets one thread trim at a time without making any other wait: test_and_set returns the previous
// value, so a thread that finds the flag already set leaves at once, and its own freed pages wait
// for a later trim.
void ReleaseFreedMemory() {
  static std::atomic_flag busy;
  if (busy.test_and_set(std::memory_order_acquire)) return;
  // Zero asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
  // Must run after every trim; a flag left set would turn all later calls into no-ops for the life
  // of the process.
  busy.clear(std::memory_order_release);
}

// Owns one library transaction until Close. After that tx_ is null, and only Close, the destructor
// and IsRuleEngineOff check for it; the other methods dereference tx_ directly, so they must not
// be called on a closed transaction.
class TessarkTransaction final : public EngineTransaction {
 public:
  explicit TessarkTransaction(tessark::TransactionPtr tx) : tx_(std::move(tx)) {}
  ~TessarkTransaction() override { Close(); }

  // Answers false once the transaction is closed, as there is nothing left to ask.
  bool IsRuleEngineOff() const override { return tx_ && tx_->IsRuleEngineOff(); }
  // Removes upload files and returns the transaction to its instance's pool.
  void Close() override {
    // Makes a second Close harmless, which the destructor relies on after an explicit one.
    if (!tx_) return;
    // Read before the reset, since the peak can't be asked for once tx_ is gone. The comparison is
    // strict: a peak of exactly 16777216 bytes (16 << 20) does not trim, one byte more does.
    const bool large = tx_->PeakMemoryInUse() > kReleaseFreedAfter;
    tx_.reset();
    // Comes after the reset so that whatever the transaction freed is already back with the
    // allocator when it is trimmed.
    if (large) ReleaseFreedMemory();
  }

  std::string_view ID() const override { return tx_->ID(); }
  void SetRuleFilter(std::shared_ptr<const tessark::RuleFilter> filter) override {
    tx_->SetRuleFilter(std::move(filter));
  }
  void ProcessConnection(std::string_view client, int client_port, std::string_view server,
                         int server_port) override {
    tx_->ProcessConnection(client, client_port, server, server_port);
  }
  void ProcessURI(std::string_view uri, std::string_view method,
                  std::string_view protocol) override {
    tx_->ProcessURI(uri, method, protocol);
  }
  void SetServerName(std::string_view name) override { tx_->SetServerName(name); }
  void AddRequestHeader(std::string_view key, std::string_view value) override {
    tx_->AddRequestHeader(key, value);
  }
  void SetScriptFilename(std::string_view path) override { tx_->SetScriptFilename(path); }
  void SetScriptUsername(std::string_view name) override { tx_->SetScriptUsername(name); }
  std::optional<tessark::Interruption> ProcessRequestHeaders() override {
    return tx_->ProcessRequestHeaders();
  }
  bool IsRequestBodyAccessible() const override { return tx_->IsRequestBodyAccessible(); }
  EngineStep WriteRequestBody(std::string_view data) override {
    auto r = tx_->WriteRequestBody(data);
    // Interruption and status travel separately, so the caller has to look at both: a step may
    // stop the request, report an error, or neither. The other three body methods repack their
    // results the same way.
    return {std::move(r.interruption), std::move(r.status)};
  }
  EngineStep ProcessRequestBody() override {
    auto r = tx_->ProcessRequestBody();
    return {std::move(r.interruption), std::move(r.status)};
  }
  void AddResponseHeader(std::string_view key, std::string_view value) override {
    tx_->AddResponseHeader(key, value);
  }
  std::optional<tessark::Interruption> ProcessResponseHeaders(int status,
                                                              std::string_view protocol) override {
    return tx_->ProcessResponseHeaders(status, protocol);
  }
  bool IsResponseBodyAccessible() const override { return tx_->IsResponseBodyAccessible(); }
  EngineStep WriteResponseBody(std::string_view data) override {
    auto r = tx_->WriteResponseBody(data);
    return {std::move(r.interruption), std::move(r.status)};
  }
  EngineStep ProcessResponseBody() override {
    auto r = tx_->ProcessResponseBody();
    return {std::move(r.interruption), std::move(r.status)};
  }
  void ProcessLogging() override { tx_->ProcessLogging(); }
  std::optional<tessark::Interruption> GetInterruption() const override {
    return tx_->GetInterruption();
  }
  // The two header phases return just an optional interruption, with no status beside it, so an
  // error has to be asked for here.
  std::optional<Error> Failure() const override { return tx_->Failure(); }

 private:
  tessark::TransactionPtr tx_;
};

// Shares ownership of the WAF, which therefore lives at least as long as this engine.
class TessarkEngine final : public Engine {
 public:
  explicit TessarkEngine(std::shared_ptr<tessark::WAF> waf) : waf_(std::move(waf)) {}
  std::unique_ptr<EngineTransaction> NewTransactionWithID(std::string_view id) override {
    auto tx = waf_->NewTransactionWithID(id);
    // A null library transaction becomes a null result instead of a wrapper around nothing, so
    // callers must check before use.
    if (!tx) return nullptr;
    return std::make_unique<TessarkTransaction>(std::move(tx));
  }
  Status ClosePersistentEngine() override { return waf_->ClosePersistentEngine(); }
  size_t RuleCount() const override { return waf_->rules.Count(); }

 private:
  std::shared_ptr<tessark::WAF> waf_;
};

// The engine's view of the process-wide store; never owns it.
class StoreAdapter final : public tessark::PersistentEngine {
 public:
  // The pointer is kept as it is, so the store must outlive every adapter made for it.
  explicit StoreAdapter(InMemoryPersistenceEngine* store) : store_(store) {}
  Result<std::vector<std::pair<std::string, std::string>>> All(
      std::string_view collection, std::string_view collection_key) override {
    auto all = store_->All(collection, collection_key);
    if (!all) return std::unexpected(all.error());
    // Copies the entries into the vector of pairs that the library's interface asks for; an empty
    // collection gives an empty vector, not an error.
    return std::vector<std::pair<std::string, std::string>>(all->begin(), all->end());
  }
  Result<std::string> Get(std::string_view collection, std::string_view collection_key,
                          std::string_view key) override {
    return store_->Get(collection, collection_key, key);
  }
  Status Remove(std::string_view collection, std::string_view collection_key,
                std::string_view key) override {
    return store_->Remove(collection, collection_key, key);
  }
  Status Set(std::string_view collection, std::string_view collection_key, std::string_view key,
             std::string_view value) override {
    return store_->Set(collection, collection_key, key, value);
  }
  Status SetTTL(std::string_view collection, std::string_view collection_key, std::string_view key,
                int seconds) override {
    return store_->SetTTL(collection, collection_key, key, seconds);
  }
  Status Sum(std::string_view collection, std::string_view collection_key, std::string_view key,
             int64_t amount) override {
    return store_->Sum(collection, collection_key, key, amount);
  }
  // Forwarded like the rest, so it acts on the shared store and not on this adapter alone.
  Status Close() override { return store_->Close(); }

 private:
  InMemoryPersistenceEngine* store_;
};

// Each call makes a fresh adapter around the store GetEngineInstance returns; a failure to get the
// store is passed on as the provider's error.
Result<std::shared_ptr<tessark::PersistentEngine>> PersistenceProvider() {
  auto store = GetEngineInstance();
  if (!store) return std::unexpected(store.error());
  return std::make_shared<StoreAdapter>(*store);
}

// Each matched rule that logs reaches the daemon's error log with its severity.
void LogMatchedRule(const tessark::MatchedRule& mr) {
  // Checked first so that no message is built for a level that is switched off.
  if (!logging::Enabled(logging::Level::kError)) return;
  // A match may carry no rule; its severity is then empty and the line starts with "[]".
  std::string_view severity =
      mr.rule ? tessark::SeverityName(mr.rule->Severity()) : std::string_view();
  logging::LogError("[{}] {}", severity, mr.ErrorLog());
}

EngineBuild BuildTessark(const std::vector<EngineSource>& sources,
                         const std::string& pattern_cache_dir) {
  tessark::RegisterStandardLibrary();
  // Compiled pattern databases survive restarts and reloads in the daemon's cache directory.
  tessark::Config cfg = tessark::Config().WithPatternCacheDir(pattern_cache_dir);
  // Sources are applied in the order given, files by path and the rest as directive text. Each
  // With call returns the extended configuration, so its result has to be assigned back or that
  // source would be lost.
  for (const auto& s : sources) {
    cfg = s.kind == EngineSource::kFile ? cfg.WithDirectivesFromFile(s.value)
                                        : cfg.WithDirectives(s.value);
  }
  // Both hooks have to be in the configuration before NewWAF reads it.
  cfg = cfg.WithErrorCallback(&LogMatchedRule).WithPersistenceEngineProvider(&PersistenceProvider);
  tessark::BuildFailure failed_at;
  auto waf = tessark::NewWAF(cfg, &failed_at);
  if (!waf) {
    std::string where;
    if (!failed_at.file.empty()) where = fmt::format("{}:{}", failed_at.file, failed_at.line);
    return {nullptr, std::unexpected(waf.error()), std::move(where)};
  }
  // A cache directory that cannot be used costs compile time on every start: say so.
  for (const auto& note :
       (*waf)->prefilter ? (*waf)->prefilter->Notes() : std::vector<std::string>{}) {
    // Notes are only logged; the build still succeeds.
    logging::LogWarning("rule engine prefilter: {}", note);
  }
  return {std::make_shared<TessarkEngine>(std::move(*waf)), {}};
}

}  // namespace

std::shared_ptr<RulesChecker> NewTessarkRulesChecker(
    const Config& config, std::shared_ptr<file_watch::IFileWatcher> watcher, CheckerPaths paths,
    std::shared_ptr<RuleSetKeeper> keeper) {
  // The lambda keeps its own copy of the cache directory, taken before paths is moved into the
  // checker below, so it can be called for as long as the checker holds it.
  EngineBuilder builder = [cache = paths.patternCacheDir](const std::vector<EngineSource>& s) {
    return BuildTessark(s, cache);
  };
  return std::make_shared<TessarkRulesChecker>(config, std::move(watcher), std::move(builder),
                                               std::move(paths), std::move(keeper));
}

// Leaves paths and keeper to the default arguments of NewTessarkRulesChecker.
std::shared_ptr<RulesChecker> NewRulesChecker(const Config& config,
                                              std::shared_ptr<file_watch::IFileWatcher> watcher) {
  return NewTessarkRulesChecker(config, std::move(watcher));
}

}  // namespace vigil::modsecurity
