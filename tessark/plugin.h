#pragma once

// The interfaces across the boundary between the engine core and the rule library: operators,
// actions, transformations, body processors, audit writers and formatters, the persistence
// engine, rule filters, and what these plug-ins see of rules and transactions. Everything called
// while transactions run is const (or takes the transaction explicitly) and must be safe for
// concurrent calls: rules are shared by every transaction of an engine instance.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/regex/regex.h"
#include "tessark/audit_log.h"
#include "tessark/collection.h"
#include "tessark/debuglog.h"
#include "tessark/types.h"

namespace tessark {

class TransactionVariables;
class TransactionControl;
class Macro;

// Read-only file access for rule files and operator data files. The default is the host file
// system; tests use an in-memory one.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual vigil::Result<std::string> ReadFile(const std::string& path) const = 0;
  // Go's filepath.Glob: matches sorted by bytes; a malformed pattern is an error.
  virtual vigil::Result<std::vector<std::string>> Glob(const std::string& pattern) const = 0;
};
// The host file system.
std::shared_ptr<const FileSystem> HostFileSystem();

// What rule filters, error callbacks and plug-ins see of a rule.
class RuleMetadata {
 public:
  virtual ~RuleMetadata() = default;
  // 0 for markers and chained rules without an id of their own.
  virtual int ID() const = 0;
  // The head rule's id for a chained rule, else 0.
  virtual int ParentID() const = 0;
  // The disruptive status set by the status action, 0 when none.
  virtual int Status() const = 0;
  virtual std::span<const std::string> Tags() const = 0;
  // The marker name of a SecMarker rule, else empty.
  virtual std::string_view SecMark() const = 0;
  virtual int Accuracy() const = 0;
  virtual std::string_view File() const = 0;
  virtual int Line() const = 0;
  virtual int Maturity() const = 0;
  virtual std::string_view Operator() const = 0;
  virtual RulePhase Phase() const = 0;
  virtual std::string_view Raw() const = 0;
  virtual std::string_view Revision() const = 0;
  virtual RuleSeverity Severity() const = 0;
  virtual std::string_view Version() const = 0;
  // The unexpanded msg text, empty when the rule has none.
  virtual std::string_view Msg() const = 0;
};

// What a transformation gives: the new value and whether it changed the value as the rule
// language defines it (the flag only decides what multiMatch tests; the text is the new value
// whatever it says). `text` views the input (nothing to do: no copy) or the caller's buffer.
struct TransformationOutput {
  std::string_view text;
  bool changed = false;
};
// A transformation: a plain function. `buf` is scratch space the caller owns, which the function
// may overwrite to hold its result; `in` never views `buf`. An error keeps the previous value.
using Transformation = vigil::Result<TransformationOutput> (*)(std::string_view in,
                                                               std::string& buf);

// What an action's Init may set on the rule under construction.
class RuleBuilder : public RuleMetadata {
 public:
  // Sets the id and its decimal text (LogID).
  virtual void SetID(int id) = 0;
  virtual void SetMsg(std::shared_ptr<const Macro> msg) = 0;
  virtual void SetLogData(std::shared_ptr<const Macro> logdata) = 0;
  virtual void SetCapture(bool on) = 0;
  virtual void SetSeverity(RuleSeverity s) = 0;
  virtual void SetPhase(RulePhase p) = 0;
  virtual void SetRevision(std::string_view rev) = 0;
  virtual void SetVersion(std::string_view ver) = 0;
  virtual void SetMaturity(int maturity) = 0;
  virtual void AddTag(std::string_view tag) = 0;
  // log / nolog: Log and Audit together.
  virtual void SetLog(bool on) = 0;
  // auditlog / noauditlog: Audit alone.
  virtual void SetAudit(bool on) = 0;
  virtual void SetMultiMatch(bool on) = 0;
  virtual void SetHasChain(bool on) = 0;
  virtual void SetDisruptiveStatus(int status) = 0;
  // "invalid transformation %q not found" for an empty name or function.
  virtual vigil::Status AddTransformation(std::string_view name, Transformation fn) = 0;
  virtual void ClearTransformations() = 0;
};

// What operators, actions and macros see of a running transaction.
class TransactionState {
 public:
  virtual ~TransactionState() = default;
  // Stores value as TX:<index> (first value) while the current rule captures; else nothing.
  virtual void CaptureField(int index, std::string_view value) = 0;
  virtual bool Capturing() const = 0;
  // The collection answering a variable; nullptr only for JSON.
  virtual collection::Collection* Collection(RuleVariable v) = 0;
  virtual const debuglog::Logger& DebugLogger() const = 0;
  virtual std::string_view ID() const = 0;
  // Stores the interruption when the rule engine is On; otherwise nothing.
  virtual void Interrupt(const Interruption& it) = 0;
  virtual RulePhase LastPhase() const = 0;
  virtual TransactionVariables& Variables() = 0;
  // The settings that flow and control actions may change.
  virtual TransactionControl& Control() = 0;
};

// The settings of the running transaction that allow, skip, skipAfter and ctl change.
class TransactionControl {
 public:
  virtual ~TransactionControl() = default;
  virtual void SetAllowType(AllowType t) = 0;
  virtual void SetSkip(int n) = 0;
  virtual void SetSkipAfter(std::string_view marker) = 0;
  virtual RulePhase LastPhase() const = 0;
  // Every rule of the engine instance, in order (heads only).
  virtual std::vector<const RuleMetadata*> Rules() const = 0;
  // The rules of Rules() carrying the tag (compared exactly), in order.
  virtual void ForEachRuleWithTag(std::string_view tag,
                                  const std::function<void(const RuleMetadata&)>& f) const {
    for (const RuleMetadata* r : Rules()) {
      for (const auto& t : r->Tags()) {
        if (t == tag) {
          f(*r);
          break;
        }
      }
    }
  }
  virtual void RemoveRuleByID(int id) = 0;
  virtual void RemoveRuleTargetByID(int id, RuleVariable v, std::string_view key) = 0;
  virtual void SetRuleEngine(RuleEngineStatus s) = 0;
  virtual void SetAuditEngine(AuditEngineStatus s) = 0;
  virtual void SetAuditLogParts(const AuditLogParts& parts) = 0;
  virtual void SetForceRequestBodyVariable(bool on) = 0;
  virtual void SetRequestBodyAccess(bool on) = 0;
  virtual void SetRequestBodyLimit(int64_t limit) = 0;
  virtual void SetForceResponseBodyVariable(bool on) = 0;
  virtual void SetResponseBodyAccess(bool on) = 0;
  virtual void SetResponseBodyLimit(int64_t limit) = 0;
  virtual void SetRequestBodyProcessor(std::string_view name) = 0;
  virtual void SetResponseBodyProcessor(std::string_view name) = 0;
  // Replaces the transaction's debug logger by the same logger at another level.
  virtual void SetDebugLogLevel(debuglog::Level level) = 0;
};

// Given to an operator factory by the rule parser.
struct OperatorOptions {
  std::string arguments;
  // Directories of the rule files being parsed, where data files are looked up.
  std::vector<std::string> path;
  std::shared_ptr<const FileSystem> root;
  // SecDataset name to its values.
  const std::map<std::string, std::vector<std::string>, std::less<>>* datasets = nullptr;
};

class Operator {
 public:
  virtual ~Operator() = default;
  // Whether the value matches; negation is applied by the rule. Captures go through
  // TransactionState::CaptureField when Capturing() is true.
  virtual bool Evaluate(TransactionState& tx, std::string_view value) const = 0;
  // True for an operator that writes collections other than TX (restpath fills ARGS_PATH): the
  // rule then selects copies of the values instead of views into the collections.
  virtual bool WritesCollections() const { return false; }
  // The expression of an operator that is exactly "this expression matches somewhere in the
  // value" (with captures as a side effect of a match only): the engine may then rule the
  // operator out for a value without running it.
  virtual const vigil::regex::Regex* Expression() const { return nullptr; }
  // The phrases of an operator that is exactly "one of these phrases occurs in the value,
  // compared in ASCII case-insensitively" (with captures as a side effect of a match only).
  virtual const std::vector<std::string>* Phrases() const { return nullptr; }
};
using OperatorFactory =
    std::function<vigil::Result<std::unique_ptr<Operator>>(const OperatorOptions& options)>;

class Action {
 public:
  virtual ~Action() = default;
  // Once, by the parser, with the argument text (empty when none).
  virtual vigil::Status Init(RuleBuilder& rule, std::string_view argument) = 0;
  // For a rule that matched (see ActionType for when).
  virtual void Evaluate(const RuleMetadata& rule, TransactionState& tx) const = 0;
  virtual ActionType Type() const = 0;
};
using ActionFactory = std::function<std::unique_ptr<Action>()>;

// A body as body processors read it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual vigil::Result<size_t> Read(std::span<char> buf) = 0;
  // Bytes left, when known.
  virtual std::optional<int64_t> Remaining() const { return std::nullopt; }
};
// Reads everything that is left.
vigil::Result<std::string> ReadAll(BodyReader& reader);

struct BodyProcessorOptions {
  std::string mime;
  std::string storage_path;
  uint32_t file_mode = 0;
  uint32_t dir_mode = 0;
  // For a processor of bodies that carry files (multipart): the most bytes that are not file
  // content it takes (0: no limit). Meeting it, the processor stops there, keeps what it read
  // before, and sets *no_files_limit_reached.
  int64_t no_files_limit = 0;
  bool* no_files_limit_reached = nullptr;
  // For a processor of bodies that carry files: the most files it stores (0: no limit).
  int64_t upload_file_limit = 0;
  // The most bytes the transaction's variables may hold while the body is read (0: no limit):
  // a processor stops reading with an error rather than go past it, so that one body cannot
  // take more memory than its transaction may use, and evaluation keeps room of its own.
  int64_t memory_budget = 0;
};

// One per transaction and body; serves one thread.
class BodyProcessor {
 public:
  virtual ~BodyProcessor() = default;
  virtual vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                                       const BodyProcessorOptions& options) = 0;
  virtual vigil::Status ProcessResponse(BodyReader& reader, TransactionVariables& vars,
                                        const BodyProcessorOptions& options) = 0;
};
using BodyProcessorFactory = std::function<std::unique_ptr<BodyProcessor>()>;

class AuditLogFormatter {
 public:
  virtual ~AuditLogFormatter() = default;
  virtual vigil::Result<std::string> Format(const AuditLog& log) const = 0;
  virtual std::string_view MIME() const = 0;
};

struct AuditLogConfig {
  // A file path, "/dev/stdout" or "/dev/stderr", as the writer reads it.
  std::string target;
  uint32_t file_mode = 0600;
  std::string dir;
  uint32_t dir_mode = 0700;
  std::shared_ptr<const AuditLogFormatter> formatter;
};

// Write is called from many transactions at the same time.
class AuditLogWriter {
 public:
  virtual ~AuditLogWriter() = default;
  virtual vigil::Status Init(const AuditLogConfig& config) = 0;
  virtual vigil::Status Write(const AuditLog& log) = 0;
  virtual vigil::Status Close() = 0;
  // Whether Write delivers nothing (no target configured): the record need not be built.
  virtual bool Discards() const { return false; }
};
using AuditLogWriterFactory = std::function<std::unique_ptr<AuditLogWriter>()>;

// The store behind the persistent collections IP, GLOBAL, RESOURCE, USER and SESSION. collection
// is the variable's upper-case name, collection_key the key bound by initcol. Concurrent calls.
class PersistentEngine {
 public:
  virtual ~PersistentEngine() = default;
  virtual vigil::Result<std::vector<std::pair<std::string, std::string>>> All(
      std::string_view collection, std::string_view collection_key) = 0;
  // Empty text when absent.
  virtual vigil::Result<std::string> Get(std::string_view collection,
                                         std::string_view collection_key, std::string_view key) = 0;
  virtual vigil::Status Remove(std::string_view collection, std::string_view collection_key,
                               std::string_view key) = 0;
  virtual vigil::Status Set(std::string_view collection, std::string_view collection_key,
                            std::string_view key, std::string_view value) = 0;
  virtual vigil::Status SetTTL(std::string_view collection, std::string_view collection_key,
                               std::string_view key, int seconds) = 0;
  // Adds amount to the numeric value (absent counts as 0).
  virtual vigil::Status Sum(std::string_view collection, std::string_view collection_key,
                            std::string_view key, int64_t amount) = 0;
  virtual vigil::Status Close() = 0;
};
using PersistenceEngineProvider = std::function<vigil::Result<std::shared_ptr<PersistentEngine>>()>;

// Attached to one transaction; true skips the rule in every phase.
class RuleFilter {
 public:
  virtual ~RuleFilter() = default;
  virtual bool ShouldIgnore(const RuleMetadata& rule) const = 0;
};

}  // namespace tessark
