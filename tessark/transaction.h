#pragma once

// One HTTP exchange evaluated by an engine instance: the caller records the connection, request
// and response, the transaction runs the five phases at the points the caller reaches and reports
// an interruption after each. Used by one thread at a time; pooled per instance.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessark/audit_log.h"
#include "tessark/body_buffer.h"
#include "tessark/matched_rule.h"
#include "tessark/plugin.h"
#include "tessark/transaction_variables.h"

namespace tessark {

class WAF;
class Rule;
class RuleGroup;
struct RuleVariableParams;
struct VariableException;

// Result of a body write: the stored interruption, the bytes taken and an error.
struct BodyWriteResult {
  std::optional<Interruption> interruption;
  int64_t written = 0;
  vigil::Status status;
};

// Messages one matched rule puts into the audit record at most (one per match); a rule that
// matched more adds one message saying how many were left out.
inline constexpr size_t kAuditMessagesPerRule = 16;

struct PhaseResult {
  std::optional<Interruption> interruption;
  vigil::Status status;
};

// Every operation is safe against allocation failure: std::bad_alloc inside one transaction, or
// reaching the instance's transaction memory limit, ends that transaction's evaluation with
// Failure() set; later phases then do nothing and report it, and nothing else is affected.
class Transaction final : public TransactionState, public TransactionControl {
 public:
  explicit Transaction(const WAF& waf);
  ~Transaction() override;

  // Recording.
  void ProcessConnection(std::string_view client, int client_port, std::string_view server,
                         int server_port);
  void ProcessURI(std::string_view uri, std::string_view method, std::string_view protocol);
  void SetServerName(std::string_view name);
  void AddRequestHeader(std::string_view name, std::string_view value);
  void AddResponseHeader(std::string_view name, std::string_view value);
  void AddGetRequestArgument(std::string_view name, std::string_view value);
  void AddPostRequestArgument(std::string_view name, std::string_view value);
  void AddPathRequestArgument(std::string_view name, std::string_view value);
  void AddResponseArgument(std::string_view name, std::string_view value);
  void SetScriptFilename(std::string_view path);
  void SetScriptUsername(std::string_view name);

  // Phases.
  std::optional<Interruption> ProcessRequestHeaders();
  BodyWriteResult WriteRequestBody(std::string_view data);
  BodyWriteResult ReadRequestBodyFrom(BodyReader& reader);
  PhaseResult ProcessRequestBody();
  std::optional<Interruption> ProcessResponseHeaders(int code, std::string_view protocol);
  BodyWriteResult WriteResponseBody(std::string_view data);
  BodyWriteResult ReadResponseBodyFrom(BodyReader& reader);
  PhaseResult ProcessResponseBody();
  bool IsResponseBodyProcessable() const;
  void ProcessLogging();

  // Reads a raw HTTP/1 request (request line, headers, body) and runs phases 1 and 2.
  PhaseResult ParseRequestReader(BodyReader& reader);

  // Removes upload files, resets everything; the handle returns the object to its pool.
  vigil::Status Close();

  // Why evaluation stopped early (kResourceLimit): out of memory, or the transaction memory
  // limit reached. The request then has no verdict; the caller lets it pass unjudged.
  const std::optional<vigil::Error>& Failure() const { return failure_; }
  // Bytes held for evaluation (collections, transformation cache, matched rules, scratch),
  // compared with the instance's transaction memory limit.
  int64_t MemoryInUse() const;
  // The most MemoryInUse has been seen at since the transaction started (it is looked at before
  // every rule and after every match).
  int64_t PeakMemoryInUse() const { return peak_memory_; }

  std::optional<Interruption> GetInterruption() const { return interruption_; }
  bool IsInterrupted() const { return interruption_.has_value(); }
  bool IsRequestBodyAccessible() const { return request_body_access_; }
  bool IsResponseBodyAccessible() const { return response_body_access_; }
  bool IsRuleEngineOff() const { return rule_engine_ == RuleEngineStatus::kOff; }
  const std::vector<MatchedRule>& MatchedRules() const { return matched_rules_; }
  std::unique_ptr<BodyReader> RequestBodyReader() { return request_body_->Reader(); }
  std::unique_ptr<BodyReader> ResponseBodyReader() { return response_body_->Reader(); }
  // The filter asked about every rule of every phase (memoised); null asks nothing.
  void SetRuleFilter(std::shared_ptr<const RuleFilter> filter);
  RuleEngineStatus RuleEngine() const { return rule_engine_; }
  bool Audited() const { return audit_; }

  // Audit record, stopwatch text and a debugging dump.
  AuditLog BuildAuditLog();
  std::string GetStopWatch() const;
  std::string String();

  // TransactionState
  void CaptureField(int index, std::string_view value) override;
  bool Capturing() const override { return capture_; }
  collection::Collection* Collection(RuleVariable v) override { return variables_.Lookup(v); }
  const debuglog::Logger& DebugLogger() const override { return logger_; }
  std::string_view ID() const override { return id_; }
  void Interrupt(const Interruption& it) override;
  RulePhase LastPhase() const override { return last_phase_; }
  TransactionVariables& Variables() override { return variables_; }
  TransactionControl& Control() override { return *this; }

  // TransactionControl
  void SetAllowType(AllowType t) override { allow_type_ = t; }
  void SetSkip(int n) override { skip_ = n; }
  void SetSkipAfter(std::string_view marker) override { skip_after_.assign(marker); }
  std::vector<const RuleMetadata*> Rules() const override;
  void ForEachRuleWithTag(std::string_view tag,
                          const std::function<void(const RuleMetadata&)>& f) const override;
  void RemoveRuleByID(int id) override { rule_remove_by_id_.push_back(id); }
  void RemoveRuleTargetByID(int id, RuleVariable v, std::string_view key) override;
  void SetRuleEngine(RuleEngineStatus s) override { rule_engine_ = s; }
  void SetAuditEngine(AuditEngineStatus s) override { audit_engine_ = s; }
  void SetAuditLogParts(const AuditLogParts& parts) override { audit_log_parts_ = parts; }
  void SetForceRequestBodyVariable(bool on) override { force_request_body_variable_ = on; }
  void SetRequestBodyAccess(bool on) override { request_body_access_ = on; }
  void SetRequestBodyLimit(int64_t limit) override { request_body_limit_ = limit; }
  void SetForceResponseBodyVariable(bool on) override { force_response_body_variable_ = on; }
  void SetResponseBodyAccess(bool on) override { response_body_access_ = on; }
  void SetResponseBodyLimit(int64_t limit) override { response_body_limit_ = limit; }
  void SetRequestBodyProcessor(std::string_view name) override {
    variables_.RequestBodyProcessor().Set(name);
  }
  void SetResponseBodyProcessor(std::string_view name) override {
    variables_.ResponseBodyProcessor().Set(name);
  }
  void SetDebugLogLevel(debuglog::Level level) override { logger_ = logger_.WithLevel(level); }

  // Rule evaluation services.
  // Selects the values of one rule variable into the front of a scratch list (whose spare
  // entries keep their storage); returns how many there are.
  // With removed_for, the targets removed for that rule id (ctl) are excluded too.
  // Values of collections that rule side effects may change (and all values, with copy_all) are
  // copies, valid until the next selection; the others are views into the collections.
  size_t GetField(const RuleVariableParams& rv, const std::vector<VariableException>& exceptions,
                  std::vector<collection::ValueRef>& scratch,
                  std::optional<int> removed_for = std::nullopt, bool copy_all = false);
  // Whether targets were removed for the rule id in this transaction.
  bool HasRemovedTargets(int id) const {
    for (size_t i = 0; i < removed_targets_used_; ++i) {
      if (removed_targets_[i].id == id) return true;
    }
    return false;
  }
  void MatchVariable(const MatchData& m);
  // The bytes one match holds.
  static int64_t MatchBytes(const MatchData& m) {
    return static_cast<int64_t>(sizeof(MatchData) + m.key.size() + m.value.size() +
                                m.message.size() + m.data.size());
  }
  void MatchRule(const Rule& rule, std::vector<MatchData> matches);

 private:
  friend class WAF;
  friend class Rule;
  friend class RuleGroup;
  friend struct TransactionDeleter;

  struct RemovedTarget {
    int id = 0;
    RuleVariable variable = RuleVariable::kUnknown;
    std::string key_lower;
  };
  // The atoms the prefilter found in a text; texts equal under several chains (most values
  // are unchanged by most transformations) are scanned once.
  struct ScanRecord {
    std::string_view text;
    uint64_t hash = 0;
    bool all_present = false;
    std::vector<uint32_t> found;
  };
  // The texts of the transformation cache, each held once however many entries name it (a value
  // and most of its transformed forms are the same text under many chains). Texts keep their
  // storage from phase to phase; the index is open-addressed over them and emptied at each phase.
  struct TextStore {
    struct Text {
      std::string text;
      uint64_t hash = 0;
    };
    collection::StableList<Text> texts;
    size_t used = 0;
    // 0 empty, else text position + 1.
    std::vector<uint32_t> table;
    // Bytes of the texts in use.
    int64_t bytes = 0;
    // The stored copy of a text equal to `text` (whose hash is given), stored first when there
    // is none; with `take`, a new text takes that buffer's storage instead of a copy.
    std::string_view Intern(std::string_view text, uint64_t hash, std::string* take = nullptr);
    void Clear();
    // Gives back what a large request made it hold: keeps at most `texts` texts' storage, each
    // of at most `capacity` bytes.
    void Trim(size_t texts, size_t capacity);
  };
  // Transformation results of the current phase; the index is open-addressed over the entries
  // and emptied at each phase.
  struct CacheEntry {
    int transformations_id = 0;
    RuleVariable variable = RuleVariable::kUnknown;
    uint64_t hash = 0;
    // Both in the text store; the output is the input when the chain changed nothing.
    std::string_view input;
    std::string_view output;
    uint64_t output_hash = 0;
    std::vector<vigil::Error> errors;
    std::string_view Text() const { return output; }
    // The prefilter's answers for the text: the atoms found in it (null until scanned), the
    // slot's id sets, and per formula group whether it was evaluated (empty: none).
    mutable const ScanRecord* scan = nullptr;
    mutable std::vector<uint64_t> possible;
    mutable std::vector<uint8_t> evaluated;
  };
  struct ScanMemo {
    collection::StableList<ScanRecord> records;
    size_t used = 0;
    // 0 empty, else record position + 1.
    std::vector<uint32_t> table;
    // Bytes of the records in use.
    int64_t bytes = 0;
    void Clear() {
      bytes = 0;
      if (used == 0) return;
      used = 0;
      std::fill(table.begin(), table.end(), 0);
    }
  };
  // Per selection list of the prefilter: the cache entries of its values (incomplete when a
  // value was not cached), and the epoch they were gathered in.
  struct ListState {
    uint64_t epoch = 0;
    bool complete = false;
    std::vector<const CacheEntry*> entries;
  };
  struct TransformCache {
    collection::StableList<CacheEntry> entries;
    size_t used = 0;
    // 0 empty, else entry position + 1.
    std::vector<uint32_t> table;
    TextStore texts;
    // Bytes held by the entries in use (the prefilter's answers included) and their texts.
    int64_t bytes = 0;
    int64_t Bytes() const { return bytes + texts.bytes; }
    void Clear();
    // Gives back what a request of very many values made it hold.
    void Trim();
  };
  // What evaluating a phase needs only while it runs: borrowed from the thread for the phase, so
  // that a transaction waiting for its next phase (the daemon holds one per connection until the
  // log phase) holds its own data only.
  struct EvalScratch {
    TransformCache cache;
    ScanMemo scans;
    // The transaction (and its start) whose results the cache holds.
    const Transaction* owner = nullptr;
    uint64_t owner_serial = 0;
    std::vector<collection::ValueRef> selection;
    collection::StringArena selection_arena;
    std::string transform_out;
    std::string transform_spare;
    std::string transform_scratch;
    std::string exception_key;
    // For computing a shared selection's set.
    std::vector<collection::ValueRef> prefilter_selection;
    std::vector<vigil::Error> prefilter_errors;
    // For answering about a text that is not a cache entry's.
    std::vector<uint64_t> prefilter_bits;
    // Keeps its storage for the next phase, but not the storage of a very large request.
    void Trim();
  };
  // This thread's scratch; the one the transaction evaluates with while it runs a phase.
  static EvalScratch& ThreadScratch();
  EvalScratch& Scratch() { return scratch_ ? *scratch_ : ThreadScratch(); }

  void Start(std::shared_ptr<const WAF> waf, std::string id);
  // Runs one public operation, turning std::bad_alloc into the transaction's failure.
  template <class F>
  auto Guard(F&& f) -> decltype(f());
  // Stops evaluation for good with the error; poisoned when storage may be half-updated.
  void Abort(vigil::Error error, bool poisoned);
  // False (and aborted) once the memory in use is past the limit.
  bool CheckMemory() {
    if (failure_) return false;
    const int64_t n = MemoryInUse();
    peak_memory_ = std::max(peak_memory_, n);
    if (n <= memory_limit_) return true;
    AbortForMemory();
    return false;
  }
  // With `more`: bytes about to be held on top of those in use.
  void AbortForMemory(int64_t more = 0);

  // The operations behind the public ones of the same name.
  void DoProcessConnection(std::string_view client, int client_port, std::string_view server,
                           int server_port);
  void DoProcessURI(std::string_view uri, std::string_view method, std::string_view protocol);
  void DoSetServerName(std::string_view name);
  void DoAddRequestHeader(std::string_view name, std::string_view value);
  void DoAddResponseHeader(std::string_view name, std::string_view value);
  void DoAddGetRequestArgument(std::string_view name, std::string_view value);
  void DoAddPostRequestArgument(std::string_view name, std::string_view value);
  void DoAddPathRequestArgument(std::string_view name, std::string_view value);
  void DoAddResponseArgument(std::string_view name, std::string_view value);
  void DoSetScriptFilename(std::string_view path);
  void DoSetScriptUsername(std::string_view name);
  std::optional<Interruption> DoProcessRequestHeaders();
  BodyWriteResult DoWriteRequestBody(std::string_view data);
  BodyWriteResult DoReadRequestBodyFrom(BodyReader& reader);
  PhaseResult DoProcessRequestBody();
  std::optional<Interruption> DoProcessResponseHeaders(int code, std::string_view protocol);
  BodyWriteResult DoWriteResponseBody(std::string_view data);
  BodyWriteResult DoReadResponseBodyFrom(BodyReader& reader);
  PhaseResult DoProcessResponseBody();
  void DoProcessLogging();
  PhaseResult DoParseRequestReader(BodyReader& reader);
  vigil::Status DoClose();
  AuditLog DoBuildAuditLog();
  std::string DoString();
  void AddArgument(collection::Map& m, std::string_view name, std::string_view value,
                   std::string_view skip_message);
  std::optional<Interruption> BodyLimitInterruption();
  // The request body's limit for writes: the no-files limit too when the body carries no files.
  int64_t RequestBodyWriteLimit();
  BodyWriteResult WriteBody(bool request, std::string_view data);
  BodyWriteResult ReadBodyFrom(bool request, BodyReader& reader);
  // Ends a body write: processes the body now when it reached its limit (ProcessPartial) and
  // hands back the transaction's interruption.
  BodyWriteResult FinishBodyWrite(bool request, bool process, BodyWriteResult r);
  void RequestBodyError(std::string_view text);
  void ResponseBodyError(std::string_view text);
  // Whether the filter skips the rule at this position of the instance's rule list.
  bool RuleIgnored(const Rule& rule, size_t position);
  // The transformed text for a value (cached by content, verified on a hit).
  // Its cache entry, when the result was cached, through `entry`.
  std::string_view Transform(const Rule& rule, const collection::ValueRef& value,
                             std::vector<vigil::Error>& errors, std::string& scratch,
                             const CacheEntry** entry = nullptr);
  // Whether the rule's prefiltered pattern may match the entry's text.
  bool MayMatch(const CacheEntry& entry, const Rule& rule);
  // Whether the rule's prefiltered pattern may match a text (an intermediate result of a
  // multi-match rule): answered only when an equal text was already scanned in this phase, true
  // otherwise.
  bool TextMayMatch(std::string_view text, const Rule& rule);
  // Whether any value the rule selects may match its prefiltered pattern; false lets the whole
  // rule be skipped.
  bool RuleMayMatch(const Rule& rule);
  // The ids of a slot's database that may match the entry's text (scanned once per entry).
  const uint64_t* EntryPossible(const CacheEntry& entry, int slot, int database);
  // The prefilter's scan of a text (whose hash is given), made once per phase for equal texts.
  const ScanRecord& ScanFor(std::string_view text, uint64_t hash);
  // The scan of an equal text made in this phase, null when there is none.
  const ScanRecord* FindScan(std::string_view text, uint64_t hash);
  // The ids of the selection's database (its own words, from its first id) that may match
  // some value of a shared selection, computed once per phase.
  const uint64_t* SelectionPossible(int32_t selection);
  // The entries of a selection list's values, gathered once per phase; null when one of its
  // values is not cached (nothing can then be ruled out).
  const ListState* SelectionEntries(int32_t list);
  // Every selection's set is stale: a phase begins, or an operator wrote a collection.
  void InvalidateSelections() { ++prefilter_epoch_; }

  const WAF* waf_;
  std::shared_ptr<const WAF> waf_ref_;
  std::string id_;
  std::vector<MatchedRule> matched_rules_;
  std::optional<Interruption> interruption_;
  std::string skip_after_;
  AllowType allow_type_ = AllowType::kUnset;
  AuditEngineStatus audit_engine_ = AuditEngineStatus::kOn;
  AuditLogParts audit_log_parts_;
  bool force_request_body_variable_ = false;
  bool request_body_access_ = false;
  int64_t request_body_limit_ = 0;
  bool force_response_body_variable_ = false;
  bool response_body_access_ = false;
  int64_t response_body_limit_ = 0;
  RuleEngineStatus rule_engine_ = RuleEngineStatus::kOn;
  RulePhase last_phase_ = 0;
  std::unique_ptr<BodyBuffer> request_body_;
  std::unique_ptr<BodyBuffer> response_body_;
  std::vector<int> rule_remove_by_id_;
  // Entries [0, removed_targets_used_) are this transaction's; the rest keep their storage.
  std::vector<RemovedTarget> removed_targets_;
  size_t removed_targets_used_ = 0;
  int skip_ = 0;
  bool capture_ = false;
  std::array<int64_t, 6> stop_watches_{};
  debuglog::Logger logger_;
  int64_t timestamp_ = 0;
  std::chrono::steady_clock::time_point started_;
  bool audit_ = false;
  TransactionVariables variables_;
  // Set while a phase is evaluated.
  EvalScratch* scratch_ = nullptr;
  // Distinct for every start of a transaction (pooled objects are started many times).
  uint64_t serial_ = 0;
  std::shared_ptr<const RuleFilter> rule_filter_;
  // The filter's answer per rule position: -1 not asked yet, else 0 or 1.
  std::vector<int8_t> filter_memo_;
  bool closed_ = true;
  std::optional<vigil::Error> failure_;
  bool poisoned_ = false;
  int64_t memory_limit_ = 0;
  // Bytes of the matched-rule records, and of the matches of the rule being evaluated.
  int64_t matched_bytes_ = 0;
  int64_t pending_match_bytes_ = 0;
  int64_t peak_memory_ = 0;
  std::vector<ListState> lists_;
  // Bytes of the lists' entries (kept from request to request), and of this transaction's
  // removed targets.
  int64_t lists_bytes_ = 0;
  int64_t removed_target_bytes_ = 0;
  // Per shared selection: its set, and the epoch it was computed in.
  std::vector<uint64_t> selection_bits_;
  std::vector<uint64_t> selection_epoch_;
  uint64_t prefilter_epoch_ = 0;
};

}  // namespace tessark
