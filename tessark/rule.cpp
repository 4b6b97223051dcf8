/*
 * Builds rules and runs them against a transaction, one phase at a time. RuleGroup::Eval borrows
 * the thread's scratch, walks the rules in order and calls Rule::Evaluate on those that no filter,
 * skip or allow state holds back. Evaluate runs EvaluateOne on the head and then on each chained
 * rule; EvaluateOne selects values, transforms them, asks the prefilter and runs the operator.
 * Nondisruptive actions run at each match, flow and disruptive ones only once the whole chain has
 * matched. Evaluation keeps its state in the transaction, so EvaluateOne needs the scratch that
 * Eval has set.
 */
#include "tessark/rule.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "pkg/base/text.h"
#include "tessark/collections.h"
#include "tessark/text.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark {
namespace {

// A name's index in names is its id, and ids is the reverse map. Entry 0 is the empty chain.
// Entries are only added, so an id stays valid for the life of the process.
struct ChainTable {
  std::mutex mu;
  std::vector<std::string> names{""};
  std::unordered_map<std::string, int> ids{{"", 0}};
};

ChainTable& Chains() {
  static ChainTable* t = new ChainTable();
  return *t;
}

// Keys of these variables keep their case: argument names are matched as sent.
bool KeepsKeyCase(RuleVariable v) {
  switch (v) {
    case RuleVariable::kArgs:
    case RuleVariable::kArgsGet:
    case RuleVariable::kArgsPost:
    case RuleVariable::kArgsNames:
    case RuleVariable::kArgsGetNames:
    case RuleVariable::kArgsPostNames:
      return true;
    default:
      return false;
  }
}

// Treats a key between slashes as a pattern and returns a null pointer for a plain one: "/^id/"
// compiles "^id", while "//" is too short and stays a plain key.
vigil::Result<vigil::regex::RegexPtr> KeyRegex(std::string_view key) {
  if (key.size() > 2 && key.front() == '/' && key.back() == '/') {
    // Collections fold their keys to lower case, so a pattern matches in either case: one
    // written with capitals ("\x24Version") must still find the folded key.
    // Run against every key of a collection, most of which it does not match.
    auto re = vigil::regex::Regex::Compile(key.substr(1, key.size() - 2),
                                           {.case_insensitive = true, .check_literals = true});
    if (!re) return std::unexpected(re.error());
    return *re;
  }
  return vigil::regex::RegexPtr();
}

std::string RuleRef(const Rule& r) { return fmt::format("{}#L{}", r.File(), r.Line()); }

}  // namespace

// Extends a known chain by one name. In a fresh table "a" on base 0 gives "+a" with id 1, and "b"
// on base 1 gives "+a+b" with id 2; another rule with the same steps gets 1 and 2 again. The base
// must be an id handed out before, or at() throws.
int TransformationChainID(int base_id, std::string_view name) {
  ChainTable& t = Chains();
  std::lock_guard lock(t.mu);
  std::string full = t.names.at(static_cast<size_t>(base_id)) + "+" + std::string(name);
  auto it = t.ids.find(full);
  if (it != t.ids.end()) return it->second;
  int id = static_cast<int>(t.names.size());
  t.names.push_back(full);
  t.ids.emplace(std::move(full), id);
  return id;
}

Rule::Rule() = default;

std::string_view Rule::Msg() const { return msg_ ? std::string_view(msg_->String()) : ""; }

void Rule::SetID(int id) {
  id_ = id;
  log_id_ = std::to_string(id);
}

vigil::Status Rule::AddTransformation(std::string_view name, Transformation fn) {
  if (!fn || name.empty()) {
    return vigil::Failf("invalid transformation {} not found", vigil::base::GoQuote(name));
  }
  transformations_.push_back(std::move(fn));
  // After "a", a clear and "b", transformations_id_ stands for "+a+b" while chain_ids_ holds only
  // the id of "+b".
  transformations_id_ = TransformationChainID(transformations_id_, name);
  chain_ids_.push_back(TransformationChainID(chain_ids_.empty() ? 0 : chain_ids_.back(), name));
  return {};
}

vigil::Status Rule::AddVariable(RuleVariable v, std::string_view key, bool count) {
  auto rx = KeyRegex(key);
  if (!rx) return std::unexpected(rx.error());
  RuleVariableParams p;
  p.count = count;
  p.variable = v;
  p.key_rx = *rx;
  p.key_str = KeepsKeyCase(v) ? std::string(key) : ToLower(key);
  variables_.push_back(std::move(p));
  return {};
}

// The exception goes to each entry of this variable added so far, so a negation must come after
// the variables it limits; with no such entry it succeeds and changes nothing.
vigil::Status Rule::AddVariableNegation(RuleVariable v, std::string_view key) {
  auto rx = KeyRegex(key);
  if (!rx) return std::unexpected(rx.error());
  for (auto& p : variables_) {
    if (p.variable == v) p.exceptions.push_back({std::string(key), *rx, ToLower(key)});
  }
  return {};
}

void Rule::SetOperator(std::unique_ptr<tessark::Operator> op, std::string_view function,
                       std::string_view data) {
  RuleOperatorParams p;
  p.op = std::move(op);
  p.function.assign(function);
  p.data.assign(data);
  p.negation = !function.empty() && function.front() == '!';
  op_ = std::move(p);
}

void Rule::AddAction(std::string_view name, std::unique_ptr<Action> action) {
  ActionType t = action->Type();
  actions_.push_back({std::string(name), std::move(action), t});
}

void Rule::ExpandMessages(Transaction& tx, MatchData& m) const {
  // Each match keeps its texts until the transaction ends, and they reach the logs: a macro
  // over a large value is cut, visibly.
  auto expand = [&](const Macro& macro, std::string& out) {
    macro.ExpandTo(tx, out);
    if (out.size() > kMaxMatchText) {
      // A 10,000-byte text ends up as 4,099 bytes: the 4,096 kept and the three dots.
      out.resize(kMaxMatchText);
      out += "...";
      out.shrink_to_fit();
    }
  };
  if (msg_) expand(*msg_, m.message);
  if (logdata_) expand(*logdata_, m.data);
}

// Records the match first, so the actions that follow find it in the transaction. This happens
// before the rest of a chain is tried, so the effects of these actions stay even when a later link
// fails.
void Rule::MatchVariable(const debuglog::Logger& log, Transaction& tx, const MatchData& m) const {
  if (m.variable != RuleVariable::kUnknown) {
    auto e = log.Debug();
    if (e.IsEnabled()) {
      e.Int("rule_id", id_ != 0 ? id_ : parent_id_)
          .Str("variable_name", variables::Name(m.variable))
          .Str("key", m.key)
          .Msg("Matching rule");
    }
  }
  tx.MatchVariable(m);
  for (const auto& a : actions_) {
    if (a.type != ActionType::kNondisruptive) continue;
    log.Debug().Str("action", a.name).Msg("Evaluating action");
    a.fn->Evaluate(*this, tx);
  }
}

// Evaluates this rule without its chain and returns one entry per matching text. The list is also
// empty when the memory check fails; earlier matches are then dropped.
std::vector<MatchData> Rule::EvaluateOne(const debuglog::Logger& log, RulePhase phase,
                                         Transaction& tx, int chain_level) const {
  (void)phase;
  // None of the values the rule selects can match its pattern: the rule cannot match.
  if (!prefilter_.selections.empty() && !tx.RuleMayMatch(*this)) {
    log.Debug().Msg("Skipping rule: no value can match its pattern");
    return {};
  }
  tx.capture_ = capture_;
  log.Debug().Msg("Evaluating rule");
  struct Finish {
    const debuglog::Logger& log;
    ~Finish() { log.Debug().Msg("Finished rule evaluation"); }
  } finish{log};

  TransactionVariables::RuleFields fields{log_id_, rev_, SeverityName(severity_), {}, {}};
  if (msg_) fields.msg = msg_->String();
  if (logdata_) fields.logdata = logdata_->String();
  tx.variables_.SetRuleFields(fields);

  std::vector<MatchData> matches;
  // Without an operator the rule matches once, with an entry that names no variable. This gives
  // Evaluate a first match to put the messages on.
  if (!op_) {
    log.Debug().Msg("Forcing rule to match");
    MatchData md;
    md.chain_level = chain_level;
    if (parent_id_ != 0 || multi_match_) ExpandMessages(tx, md);
    MatchVariable(log, tx, md);
    matches.push_back(std::move(md));
    return matches;
  }

  // The transaction's scratch list keeps its capacity from rule to rule; rules never nest.
  std::vector<collection::ValueRef>& selection = tx.Scratch().selection;
  std::vector<std::string> args;
  std::vector<vigil::Error> errors;
  std::string& scratch = tx.Scratch().transform_scratch;
  std::optional<int> removed_for;
  if (tx.HasRemovedTargets(id_)) removed_for = id_;
  for (const auto& rv : variables_) {
    // The last argument tells GetField that the operator may write to collections while the
    // selected values are still in use.
    size_t selected =
        tx.GetField(rv, rv.exceptions, selection, removed_for, op_->op->WritesCollections());
    std::optional<debuglog::Logger> vlog;
    if (log.Enabled(debuglog::Level::kDebug)) {
      vlog = log.WithStr("variable", variables::Name(rv.variable));
    }
    const debuglog::Logger& l = vlog ? *vlog : log;
    l.Debug().Msg("Expanding arguments for rule");
    for (size_t si = 0; si < selected; ++si) {
      const collection::ValueRef& value = selection[si];
      errors.clear();
      args.clear();
      std::optional<std::string_view> single;
      const Transaction::CacheEntry* entry = nullptr;
      // With multi-match the operator sees the original and every changed intermediate text.
      // Lower-casing and then trimming " AB" gives " AB", " ab" and "ab"; for "ab" neither step
      // changes anything and only the original is tried.
      if (multi_match_) {
        args.emplace_back(value.value);
        std::string cur(value.value), buf;
        for (const auto& fn : transformations_) {
          auto res = fn(cur, buf);
          if (!res) {
            // cur is left as it was, so the next transformation continues from the last good text.
            errors.push_back(res.error());
          } else if (res->changed) {
            args.emplace_back(res->text);
            cur = args.back();
          }
        }
      } else {
        single = tx.Transform(*this, value, errors, scratch, &entry);
      }
      if (!errors.empty()) {
        auto e = l.Warn();
        if (e.IsEnabled()) {
          for (const auto& err : errors) e.Err(err);
          e.Msg("Error transforming argument for rule");
        }
      }
      size_t n_args = single ? 1 : args.size();
      for (size_t i = 0; i < n_args; ++i) {
        std::string_view arg = single ? *single : std::string_view(args[i]);
        auto e = l.Debug();
        if (e.IsEnabled()) {
          e.Str("operator_function", op_->function).Str("operator_data", op_->data).Str("arg", arg);
        }
        // The scan of the value says whether the pattern can match at all.
        bool matched;
        // A cached transformation brings its entry, and the scan's answer is kept with it.
        // Multi-match texts have no entry and are asked about one by one. With neither, the
        // operator runs.
        if (prefilter_.slot >= 0 &&
            (entry != nullptr ? !tx.MayMatch(*entry, *this)
                              : multi_match_ && !tx.TextMayMatch(arg, *this))) {
          // The pattern cannot match, so the bare result is false; a negated operator therefore
          // matches here.
          matched = op_->negation;
        } else {
          matched = op_->op->Evaluate(tx, arg) != op_->negation;
          // An operator that fills a collection (restpath) changes what selections hold.
          if (op_->op->WritesCollections()) tx.InvalidateSelections();
        }
        if (!matched) {
          e.Msg("Evaluating operator: NO MATCH");
          continue;
        }
        MatchData md;
        md.variable = value.variable;
        md.key = value.key;
        md.value = arg;
        md.chain_level = chain_level;
        MatchVariable(l, tx, md);
        // A head rule with a chain waits: Evaluate expands its first match once all links have
        // matched.
        if (parent_id_ != 0 || !has_chain_) ExpandMessages(tx, md);
        // These matches are not yet handed to the transaction, so they are counted apart.
        tx.pending_match_bytes_ += Transaction::MatchBytes(md);
        matches.push_back(std::move(md));
        e.Msg("Evaluating operator: MATCH");
        // Every match copies its value: a rule over many large values stops at the limit.
        if (!tx.CheckMemory()) return {};
      }
    }
  }
  return matches;
}

bool Rule::Evaluate(RulePhase phase, Transaction& tx) const {
  std::optional<debuglog::Logger> with;
  if (tx.logger_.Enabled(debuglog::Level::kDebug)) {
    with = id_ != 0 ? tx.logger_.WithInt("rule_id", id_)
                    : tx.logger_.WithStr("rule_ref", RuleRef(*this));
  }
  const debuglog::Logger& log = with ? *with : tx.logger_;
  auto matches = EvaluateOne(log, phase, tx, 0);
  // A chained rule stops here, because its head walks the links. A failed transaction gets no
  // further actions and no recorded match.
  if (matches.empty() || parent_id_ != 0 || tx.failure_) return !matches.empty();
  int level = 1;
  // The first link without a match fails the whole rule. Matches of the head have level 0, of the
  // first link 1, of the second 2.
  for (const Rule* c = chain_.get(); c != nullptr; c = c->chain_.get(), ++level) {
    std::optional<debuglog::Logger> clog;
    if (log.Enabled(debuglog::Level::kDebug)) {
      clog = c->id_ != 0 ? log.WithInt("chain_rule_id", c->id_)
                         : log.WithStr("chain_rule_ref", RuleRef(*c));
    }
    auto more = c->EvaluateOne(clog ? *clog : log, phase, tx, level);
    if (more.empty() || tx.failure_) return false;
    for (auto& m : more) matches.push_back(std::move(m));
  }
  // Only now have all links matched, so macros can use what they set. Just the head's first match
  // gets the texts.
  if (has_chain_ || !op_) ExpandMessages(tx, matches.front());
  for (const auto& a : actions_) {
    // Only the head's flow and disruptive actions run. Flow actions ignore the engine status,
    // while disruptive ones need kOn; otherwise the match is still recorded below.
    if (a.type == ActionType::kFlow) {
      log.Debug().Str("action", a.name).Int("phase", phase).Msg("Evaluating flow action for rule");
      a.fn->Evaluate(*this, tx);
    } else if (a.type == ActionType::kDisruptive && tx.rule_engine_ == RuleEngineStatus::kOn) {
      log.Debug().Str("action", a.name).Msg("Executing disruptive action for rule");
      a.fn->Evaluate(*this, tx);
    }
  }
  // Comes last, as it gives the matches away. A rule with id 0 still counts as matched but is not
  // recorded.
  if (id_ != 0) tx.MatchRule(*this, std::move(matches));
  return true;
}

// RuleGroup

vigil::Status RuleGroup::Add(std::unique_ptr<Rule> rule) {
  // The tag index holds plain pointers to the rules, so every change to the group marks it
  // outdated; BuildIndex has to run again before WithTag is used.
  indexed_ = false;
  if (!rule) return {};
  if (rule->ID() != 0) {
    for (const auto& r : rules_) {
      if (r->ID() == rule->ID())
        return vigil::Failf("there is a another rule with id {}", rule->ID());
    }
  }
  rules_.push_back(std::move(rule));
  return {};
}

// Looking at a list's last entry is enough to find a repeat, since all tags of a rule are handled
// before the next rule.
void RuleGroup::BuildIndex() {
  by_tag_.clear();
  for (const auto& r : rules_) {
    for (const auto& t : r->Tags()) {
      auto& list = by_tag_[t];
      // A rule listing a tag twice is still one rule.
      if (list.empty() || list.back() != r.get()) list.push_back(r.get());
    }
  }
  indexed_ = true;
}

const std::vector<const Rule*>* RuleGroup::WithTag(std::string_view tag) const {
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : &it->second;
}

Rule* RuleGroup::FindByID(int id) const {
  for (const auto& r : rules_) {
    if (r->ID() == id) return r.get();
  }
  return nullptr;
}

void RuleGroup::DeleteByID(int id) {
  indexed_ = false;
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](auto& r) { return r->ID() == id; });
  if (it != rules_.end()) rules_.erase(it);
}

void RuleGroup::DeleteByRange(int start, int end) {
  indexed_ = false;
  // Both ends are included: 5 to 7 removes 5, 6 and 7, and a start above the end removes nothing.
  std::erase_if(rules_, [&](auto& r) { return r->ID() >= start && r->ID() <= end; });
}

void RuleGroup::DeleteByMsg(std::string_view msg) {
  indexed_ = false;
  // Msg() is empty for a rule without a message, so the macro is checked first; otherwise an empty
  // msg would delete those rules.
  std::erase_if(rules_, [&](auto& r) { return r->MsgMacro() != nullptr && r->Msg() == msg; });
}

void RuleGroup::DeleteByTag(std::string_view tag) {
  indexed_ = false;
  std::erase_if(rules_, [&](auto& r) {
    for (const auto& t : r->Tags()) {
      if (t == tag) return true;
    }
    return false;
  });
}

bool RuleGroup::Eval(RulePhase phase, Transaction& tx) const {
  if (tx.failure_) return tx.interruption_.has_value();
  const auto& log = tx.logger_;
  log.Debug().Int("phase", phase).Msg("Evaluating phase");
  tx.last_phase_ = phase;
  auto start = std::chrono::steady_clock::now();
  // Phases never nest; the scratch goes back to the thread when the phase ends. Its
  // transformation results stay for this transaction's next phase when no other transaction
  // used the thread in between (they are keyed by content, so they stay right; a phase over
  // large values leaves none behind).
  struct Borrow {
    Transaction& tx;
    explicit Borrow(Transaction& t) : tx(t) {
      Transaction::EvalScratch& s = Transaction::ThreadScratch();
      // A later transaction may sit at the same address, so the serial number is compared as well.
      if (s.owner != &tx || s.owner_serial != tx.serial_) {
        s.cache.Clear();
        s.scans.Clear();
        s.owner = &tx;
        s.owner_serial = tx.serial_;
      }
      tx.scratch_ = &s;
    }
    ~Borrow() {
      tx.scratch_->Trim();
      tx.scratch_ = nullptr;
    }
  } borrow(tx);
  tx.InvalidateSelections();
  for (size_t position = 0; position < rules_.size(); ++position) {
    const Rule& rule = *rules_[position];
    if (tx.rule_filter_ && tx.RuleIgnored(rule, position)) {
      log.Debug().Int("rule_id", rule.ID()).Msg("Skipping rule due to RulesFilter");
      continue;
    }
    // Phase 5 runs its rules even after an interruption; the others stop at the next rule.
    if (tx.interruption_ && phase != 5) break;
    if (rule.Phase() != 0 && rule.Phase() != phase) continue;
    if (rule.ID() != 0 && std::find(tx.rule_remove_by_id_.begin(), tx.rule_remove_by_id_.end(),
                                    rule.ID()) != tx.rule_remove_by_id_.end()) {
      log.Debug().Int("rule_id", rule.ID()).Msg("Skipping rule due to ruleRemoveByID");
      continue;
    }
    if (!tx.skip_after_.empty()) {
      // The marker ends the skipping but is not evaluated itself.
      if (rule.SecMark() == tx.skip_after_) {
        tx.skip_after_.clear();
      } else {
        log.Debug()
            .Int("rule_id", rule.ID())
            .Str("skip_after", tx.skip_after_)
            .Str("secmarker", rule.SecMark())
            .Msg("Skipping rule because of SkipAfter");
      }
      continue;
    }
    // Rules of other phases and removed rules were dropped above and do not use up the count: with
    // 2, the next two rules that get this far are passed over.
    if (tx.skip_ > 0) {
      --tx.skip_;
      continue;
    }
    // A break inside the switch leaves only the switch, so the flag carries the decision to the
    // loop. kAll is not cleared here, so later phases stop as well.
    bool stop = false;
    switch (tx.allow_type_) {
      case AllowType::kAll:
        stop = true;
        break;
      case AllowType::kPhase:
        log.Debug().Int("phase", phase).Msg("Skipping phase because of allow phase action");
        stop = true;
        break;
      case AllowType::kRequest:
        log.Debug().Int("phase", phase).Msg("Skipping phase because of allow request action");
        // Allow request covers phases 1 and 2: phase 1 stops and keeps the setting, phase 2 stops
        // and clears it. In other phases it stops nothing.
        if (phase == 1) {
          stop = true;
        } else if (phase == 2) {
          tx.allow_type_ = AllowType::kUnset;
          stop = true;
        }
        break;
      default:
        break;
    }
    if (stop) break;
    if (!tx.CheckMemory()) break;
    // Otherwise the rule would start with the matches of the one before.
    tx.variables_.ResetMatches();
    rule.Evaluate(phase, tx);
    // The rule's matches are the matched rule's now, or were dropped with a chain that failed.
    tx.pending_match_bytes_ = 0;
    tx.capture_ = false;
  }
  // The check in the loop comes before each rule, so what the last one added is checked here.
  tx.CheckMemory();
  log.Debug().Int("phase", phase).Msg("Finished phase");
  if (tx.allow_type_ == AllowType::kPhase) tx.allow_type_ = AllowType::kUnset;
  // A skip count left over does not reach into the next phase.
  tx.skip_ = 0;
  tx.stop_watches_[static_cast<size_t>(phase)] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return tx.interruption_.has_value();
}

}  // namespace tessark
