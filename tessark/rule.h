#pragma once

// A compiled SecRule, SecAction or SecMarker with the rules chained behind it, and the ordered
// rule group of an engine instance. Rules are built while the instance is read and are read-only
// afterwards, shared by every transaction.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/regex/regex.h"
#include "tessark/macro.h"
#include "tessark/plugin.h"
#include "tessark/prefilter.h"

namespace tessark {

class Transaction;

// The most bytes of a match's expanded msg or logdata that are kept; a longer text is cut there
// and ends in "...".
inline constexpr size_t kMaxMatchText = 4096;

struct VariableException {
  std::string key_str;
  vigil::regex::RegexPtr key_rx;
  // key_str lower-cased once, for the comparison with each value's folded key.
  std::string key_lower;
};

struct RuleVariableParams {
  bool count = false;
  RuleVariable variable = RuleVariable::kUnknown;
  vigil::regex::RegexPtr key_rx;
  std::string key_str;
  std::vector<VariableException> exceptions;
};

struct RuleOperatorParams {
  std::unique_ptr<Operator> op;
  std::string function;
  std::string data;
  bool negation = false;
};

struct RuleActionParams {
  std::string name;
  std::unique_ptr<Action> fn;
  ActionType type = ActionType::kNondisruptive;
};

// Process-wide ids of transformation chains ("+a+b" names); equal chains share an id.
int TransformationChainID(int base_id, std::string_view name);

class Rule final : public RuleBuilder {
 public:
  Rule();

  // RuleMetadata
  int ID() const override { return id_; }
  int ParentID() const override { return parent_id_; }
  int Status() const override { return disruptive_status_; }
  std::span<const std::string> Tags() const override { return tags_; }
  std::string_view SecMark() const override { return sec_mark_; }
  int Accuracy() const override { return accuracy_; }
  std::string_view File() const override { return file_; }
  int Line() const override { return line_; }
  int Maturity() const override { return maturity_; }
  std::string_view Operator() const override { return operator_text_; }
  RulePhase Phase() const override { return phase_; }
  std::string_view Raw() const override { return raw_; }
  std::string_view Revision() const override { return rev_; }
  RuleSeverity Severity() const override { return severity_; }
  std::string_view Version() const override { return version_; }
  std::string_view Msg() const override;

  // RuleBuilder
  void SetID(int id) override;
  void SetMsg(std::shared_ptr<const Macro> msg) override { msg_ = std::move(msg); }
  void SetLogData(std::shared_ptr<const Macro> d) override { logdata_ = std::move(d); }
  void SetCapture(bool on) override { capture_ = on; }
  void SetSeverity(RuleSeverity s) override { severity_ = s; }
  void SetPhase(RulePhase p) override { phase_ = p; }
  void SetRevision(std::string_view rev) override { rev_.assign(rev); }
  void SetVersion(std::string_view ver) override { version_.assign(ver); }
  void SetMaturity(int m) override { maturity_ = m; }
  void AddTag(std::string_view tag) override { tags_.emplace_back(tag); }
  void SetLog(bool on) override { log_ = audit_ = on; }
  void SetAudit(bool on) override { audit_ = on; }
  void SetMultiMatch(bool on) override { multi_match_ = on; }
  void SetHasChain(bool on) override { has_chain_ = on; }
  void SetDisruptiveStatus(int s) override { disruptive_status_ = s; }
  vigil::Status AddTransformation(std::string_view name, Transformation fn) override;
  void ClearTransformations() override {
    transformations_.clear();
    chain_ids_.clear();
  }

  // Building, by the parser and the directives.
  vigil::Status AddVariable(RuleVariable v, std::string_view key, bool count);
  vigil::Status AddVariableNegation(RuleVariable v, std::string_view key);
  void SetOperator(std::unique_ptr<tessark::Operator> op, std::string_view function,
                   std::string_view data);
  void AddAction(std::string_view name, std::unique_ptr<Action> action);
  void SetFileLine(std::string_view file, int line) {
    file_.assign(file);
    line_ = line;
  }
  void SetRaw(std::string_view raw) { raw_.assign(raw); }
  void AppendRaw(std::string_view raw) { raw_.append(raw); }
  void SetSecMark(std::string_view m) { sec_mark_.assign(m); }
  void SetParent(int parent_id, std::string_view log_id) {
    parent_id_ = parent_id;
    log_id_.assign(log_id);
  }
  void SetChain(std::unique_ptr<Rule> child) { chain_ = std::move(child); }
  Rule* Chain() const { return chain_.get(); }
  bool HasChain() const { return has_chain_; }
  bool HasOperator() const { return op_.has_value(); }
  const std::string& LogID() const { return log_id_; }
  bool Log() const { return log_; }
  bool Audit() const { return audit_; }
  bool Capture() const { return capture_; }
  bool MultiMatch() const { return multi_match_; }
  const Macro* MsgMacro() const { return msg_.get(); }
  const Macro* LogDataMacro() const { return logdata_.get(); }
  const std::vector<RuleActionParams>& Actions() const { return actions_; }
  const std::vector<RuleVariableParams>& Variables() const { return variables_; }
  const std::vector<Transformation>& Transformations() const { return transformations_; }
  int TransformationsID() const { return transformations_id_; }
  // Chain ids of the transformations actually applied: entry k names the first k + 1 of them
  // (transformations_id_ keeps counting across a "none", so it may name another list, and the
  // transformation cache must not take one for the other).
  const std::vector<int>& ChainIDs() const { return chain_ids_; }
  const RuleOperatorParams* OperatorParams() const { return op_ ? &*op_ : nullptr; }
  // Where the operator sits in the instance's prefilter.
  void SetPrefilterPlace(RulePrefilter p) { prefilter_ = std::move(p); }
  const RulePrefilter& PrefilterPlace() const { return prefilter_; }

  // Evaluates the rule (and, for a head rule, its chain) once; whether the whole rule matched.
  bool Evaluate(RulePhase phase, Transaction& tx) const;

 private:
  friend class Transaction;
  std::vector<MatchData> EvaluateOne(const debuglog::Logger& log, RulePhase phase, Transaction& tx,
                                     int chain_level) const;
  void MatchVariable(const debuglog::Logger& log, Transaction& tx, const MatchData& m) const;
  void ExpandMessages(Transaction& tx, MatchData& m) const;

  int id_ = 0;
  std::string log_id_;
  std::string file_;
  int line_ = 0;
  std::string rev_;
  RuleSeverity severity_ = RuleSeverity::kEmergency;
  std::string version_;
  std::vector<std::string> tags_;
  int maturity_ = 0;
  int accuracy_ = 0;
  std::string operator_text_;
  RulePhase phase_ = 2;
  std::string raw_;
  std::string sec_mark_;
  int parent_id_ = 0;

  std::vector<RuleVariableParams> variables_;
  std::optional<RuleOperatorParams> op_;
  std::vector<Transformation> transformations_;
  int transformations_id_ = 0;
  std::vector<int> chain_ids_;
  std::vector<RuleActionParams> actions_;
  bool capture_ = false;
  std::unique_ptr<Rule> chain_;
  int disruptive_status_ = 0;
  RulePrefilter prefilter_;
  std::shared_ptr<const Macro> msg_;
  std::shared_ptr<const Macro> logdata_;
  bool log_ = false;
  bool audit_ = false;
  bool multi_match_ = false;
  bool has_chain_ = false;
};

// The ordered rules of an engine instance.
class RuleGroup {
 public:
  // "there is a another rule with id %d" for a repeated non-zero id.
  vigil::Status Add(std::unique_ptr<Rule> rule);
  const std::vector<std::unique_ptr<Rule>>& GetRules() const { return rules_; }
  size_t Count() const { return rules_.size(); }
  Rule* FindByID(int id) const;
  void DeleteByID(int id);
  void DeleteByRange(int start, int end);
  void DeleteByMsg(std::string_view msg);
  void DeleteByTag(std::string_view tag);
  Rule* Last() const { return rules_.empty() ? nullptr : rules_.back().get(); }

  // Walks the rules for one phase; whether the transaction is interrupted.
  bool Eval(RulePhase phase, Transaction& tx) const;

  // Indexes the rules by tag once the instance is built (ctl removes rules by tag per request).
  void BuildIndex();
  // The rules carrying the tag, in order; nullptr for none or before BuildIndex.
  const std::vector<const Rule*>* WithTag(std::string_view tag) const;
  bool Indexed() const { return indexed_; }

 private:
  std::vector<std::unique_ptr<Rule>> rules_;
  std::map<std::string, std::vector<const Rule*>, std::less<>> by_tag_;
  bool indexed_ = false;
};

}  // namespace tessark
