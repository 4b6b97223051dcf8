// The ctl action: per-transaction changes of the engine's settings and rule removals.

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "tessark/internal/actions/action_kinds.h"
#include "tessark/internal/actions/actions.h"
#include "tessark/text.h"

namespace tessark::actions {
namespace {

using vigil::Fail;
using vigil::Failf;
using vigil::Status;

// Turns a `name=value` argument, optionally followed by `;COLLECTION:key`, into a change of one
// transaction's settings or active rules. Init splits the text, looks the name up in a fixed table
// and stores the pieces, so an unknown name is refused before a rule can run. Evaluate switches on
// the stored option, parses the value and passes the result to the transaction's control object.
// Values are checked only at that point, so a bad one shows up as a log entry, not as a failed
// rule. Removals by range rely on RangeToInts, which keeps just the ids that loaded rules carry.
enum class Option {
  kAuditEngine,
  kAuditLogParts,
  kDebugLogLevel,
  kForceRequestBodyVariable,
  kForceResponseBodyVariable,
  kHashEngine,
  kHashEnforcement,
  kRequestBodyAccess,
  kRequestBodyLimit,
  kRequestBodyProcessor,
  kResponseBodyAccess,
  kResponseBodyLimit,
  kResponseBodyProcessor,
  kRuleEngine,
  kRuleRemoveByID,
  kRuleRemoveByMsg,
  kRuleRemoveByTag,
  kRuleRemoveTargetByID,
  kRuleRemoveTargetByMsg,
  kRuleRemoveTargetByTag,
};

struct OptionName {
  std::string_view written;  // as rules spell it
  std::string_view logged;   // as the debug log names it
  Option option;
};

// Both spellings are stored because one cannot be derived from the other by capitalising:
// `ruleRemoveById` is logged as `RuleRemoveByID`. A new option needs a row here and a case in
// Evaluate.
constexpr OptionName kOptions[] = {
    {"auditEngine", "AuditEngine", Option::kAuditEngine},
    {"auditLogParts", "AuditLogParts", Option::kAuditLogParts},
    {"debugLogLevel", "DebugLogLevel", Option::kDebugLogLevel},
    {"forceRequestBodyVariable", "ForceRequestBodyVariable", Option::kForceRequestBodyVariable},
    {"forceResponseBodyVariable", "ForceResponseBodyVariable", Option::kForceResponseBodyVariable},
    {"hashEngine", "HashEngine", Option::kHashEngine},
    {"hashEnforcement", "HashEnforcement", Option::kHashEnforcement},
    {"requestBodyAccess", "RequestBodyAccess", Option::kRequestBodyAccess},
    {"requestBodyLimit", "RequestBodyLimit", Option::kRequestBodyLimit},
    {"requestBodyProcessor", "RequestBodyProcessor", Option::kRequestBodyProcessor},
    {"responseBodyAccess", "ResponseBodyAccess", Option::kResponseBodyAccess},
    {"responseBodyLimit", "ResponseBodyLimit", Option::kResponseBodyLimit},
    {"responseBodyProcessor", "ResponseBodyProcessor", Option::kResponseBodyProcessor},
    {"ruleEngine", "RuleEngine", Option::kRuleEngine},
    {"ruleRemoveById", "RuleRemoveByID", Option::kRuleRemoveByID},
    {"ruleRemoveByMsg", "RuleRemoveByMsg", Option::kRuleRemoveByMsg},
    {"ruleRemoveByTag", "RuleRemoveByTag", Option::kRuleRemoveByTag},
    {"ruleRemoveTargetById", "RuleRemoveTargetByID", Option::kRuleRemoveTargetByID},
    {"ruleRemoveTargetByMsg", "RuleRemoveTargetByMsg", Option::kRuleRemoveTargetByMsg},
    {"ruleRemoveTargetByTag", "RuleRemoveTargetByTag", Option::kRuleRemoveTargetByTag},
};

// "on" / "off" in any case.
std::optional<bool> ParseToggle(std::string_view v) {
  std::string lower = vigil::base::AsciiLower(v);
  if (lower == "on") return true;
  if (lower == "off") return false;
  // Anything else, the empty string included, gives no value, so callers can tell a bad toggle
  // from "off".
  return std::nullopt;
}

class Ctl final : public Action {
 public:
  // Splits at the first `=`, then at the first `;` and the first `:` after that. For
  // `ruleRemoveTargetById=1000-1005;ARGS:user` the name is `ruleRemoveTargetById`, value_ is
  // `1000-1005`, the collection is parsed from `ARGS` and col_key_ is `user`. Later `=` signs stay
  // in the value.
  Status Init(RuleBuilder&, std::string_view arg) override {
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return Fail("invalid syntax");
    std::string_view name = arg.substr(0, eq);
    std::string_view rest = arg.substr(eq + 1);
    size_t semi = rest.find(';');
    // Without a `;`, semi is npos and substr takes the whole rest, so one line serves both forms.
    value_ = std::string(rest.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view target = rest.substr(semi + 1);
      size_t colon = target.find(':');
      std::string_view coll = vigil::base::TrimSpace(target.substr(0, colon));
      // An unknown collection name selects nothing rather than failing the rule.
      auto v = variables::Parse(coll);
      collection_ = v ? *v : RuleVariable::kUnknown;
      if (colon != std::string_view::npos) {
        // The key is lower-cased and trimmed, then copied into col_key_, which owns its text: arg
        // is only a view and must not be relied on after Init. Without a colon the key stays
        // empty.
        col_key_ = std::string(vigil::base::TrimSpace(ToLower(target.substr(colon + 1))));
      }
    }
    // Names are compared exactly, case included, so `ruleengine` is not found. The matching row is
    // copied whole, which gives Evaluate both the enum value to switch on and the name to log.
    for (const OptionName& o : kOptions) {
      if (o.written == name) {
        option_ = o;
        return {};
      }
    }
    return Failf("unknown ctl action {}", vigil::base::GoQuote(name));
  }

  // Leaves the action itself untouched, so one instance can serve many transactions; what varies
  // is reached through tx. The method returns nothing, so a value that does not parse is logged
  // and the setting is left as it was.
  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    TransactionControl& ctl = tx.Control();
    const auto& log = tx.DebugLogger();
    // Passing the parse error is optional because ParseToggle reports failure without one. The
    // lambda returns void, which is what lets the cases below write `return error(...)`.
    auto error = [&](std::string_view msg, const vigil::Error* err = nullptr) {
      auto ev = log.Error();
      ev.Str("ctl", option_.logged).Str("value", value_);
      if (err != nullptr) ev.Err(*err);
      ev.Msg(msg);
    };
    auto warn_after = [&](std::string_view msg) { log.Warn().Str("ctl", option_.logged).Msg(msg); };
    // Guards the body options: request settings can change while this is at most 1, response
    // settings while it is at most 3. With a value of 2, `requestBodyAccess=on` only logs a
    // warning, while `responseBodyAccess=on` still takes effect. The phase is tested before the
    // value is parsed, so a late change with a bad value gives the warning, not the error.
    const RulePhase last = ctl.LastPhase();

    switch (option_.option) {
      case Option::kAuditEngine: {
        auto s = ParseAuditEngineStatus(value_);
        if (!s) return error("Invalid status", &s.error());
        ctl.SetAuditEngine(*s);
        return;
      }
      case Option::kAuditLogParts: {
        auto p = ParseAuditLogParts(value_);
        if (!p) return error("Invalid audit log part", &p.error());
        ctl.SetAuditLogParts(*p);
        return;
      }
      case Option::kDebugLogLevel: {
        auto n = vigil::base::ParseInt(value_, 10, 8);
        if (!n) return error("Invalid log level", &n.error());
        ctl.SetDebugLogLevel(static_cast<debuglog::Level>(*n));
        return;
      }
      case Option::kForceRequestBodyVariable: {
        auto t = ParseToggle(value_);
        if (!t) return error("Unknown toggle");
        ctl.SetForceRequestBodyVariable(*t);
        log.Debug().Bool("forceRequestBodyVariable", *t).Msg("Forcing request body var");
        return;
      }
      case Option::kForceResponseBodyVariable: {
        auto t = ParseToggle(value_);
        if (!t) return error("Unknown toggle");
        ctl.SetForceResponseBodyVariable(*t);
        log.Debug().Bool("forceResponseBodyVariable", *t).Msg("Forcing response body var");
        return;
      }
      case Option::kHashEngine:
      case Option::kHashEnforcement:
        // Both names are accepted by Init, but evaluating them changes nothing.
        return;
      case Option::kRequestBodyAccess: {
        if (last > 1)
          return warn_after("Cannot change request body access after request headers phase");
        auto t = ParseToggle(value_);
        if (!t) return error("Unknown toggle");
        ctl.SetRequestBodyAccess(*t);
        return;
      }
      case Option::kRequestBodyLimit: {
        if (last > 1)
          return warn_after("Cannot change request body limit after request headers phase");
        auto n = vigil::base::ParseInt(value_, 10, 64);
        if (!n) return error("Invalid limit", &n.error());
        ctl.SetRequestBodyLimit(*n);
        return;
      }
      case Option::kRequestBodyProcessor:
        if (last > 1)
          return warn_after("Cannot change request body processor after request headers phase");
        // Upper-casing makes `json` and `JSON` the same request. The name is handed on without
        // being looked up here.
        ctl.SetRequestBodyProcessor(ToUpper(value_));
        return;
      case Option::kResponseBodyAccess: {
        if (last > 3)
          return warn_after("Cannot change response body access after response headers phase");
        auto t = ParseToggle(value_);
        if (!t) return error("Unknown toggle");
        ctl.SetResponseBodyAccess(*t);
        return;
      }
      case Option::kResponseBodyLimit: {
        if (last > 3)
          return warn_after("Cannot change response body limit after response headers phase");
        auto n = vigil::base::ParseInt(value_, 10, 64);
        if (!n) return error("Invalid limit", &n.error());
        ctl.SetResponseBodyLimit(*n);
        return;
      }
      case Option::kResponseBodyProcessor:
        if (last > 3)
          return warn_after("Cannot change response body processor after response headers phase");
        ctl.SetResponseBodyProcessor(ToUpper(value_));
        return;
      case Option::kRuleEngine: {
        auto s = ParseRuleEngineStatus(value_);
        if (!s) return error("Invalid status", &s.error());
        ctl.SetRuleEngine(*s);
        return;
      }
      case Option::kRuleRemoveByID: {
        // A lone id is passed on directly, without checking that a loaded rule has it. A value
        // with a dash goes through RangeToInts, so `1000-1005` removes only the ids in that span
        // that exist, rather than counting through all six numbers.
        if (value_.find('-') == std::string::npos) {
          auto id = vigil::base::ParseInt(value_, 10, 32);
          if (!id) return error("Invalid rule ID", &id.error());
          ctl.RemoveRuleByID(static_cast<int>(*id));
          return;
        }
        auto ids = RangeToInts(ctl.Rules(), value_);
        if (!ids) return error("Invalid range", &ids.error());
        for (int id : *ids) ctl.RemoveRuleByID(id);
        return;
      }
      case Option::kRuleRemoveByMsg:
        for (const RuleMetadata* r : ctl.Rules()) {
          // The whole message must be equal, case included; a rule that merely contains the text
          // is kept. Several rules may share a message, so the loop does not stop at the first
          // match.
          if (r->Msg() == value_) ctl.RemoveRuleByID(r->ID());
        }
        return;
      case Option::kRuleRemoveByTag:
        ctl.ForEachRuleWithTag(value_, [&](const RuleMetadata& r) { ctl.RemoveRuleByID(r.ID()); });
        return;
      case Option::kRuleRemoveTargetByID: {
        // A single id takes this path too: `1000` becomes the range 1000 to 1000. Unlike
        // whole-rule removal, an id that no loaded rule has therefore yields an empty list and
        // nothing is called.
        auto ids = RangeToInts(ctl.Rules(), value_);
        if (!ids) return error("Invalid range", &ids.error());
        for (int id : *ids) ctl.RemoveRuleTargetByID(id, collection_, col_key_);
        return;
      }
      case Option::kRuleRemoveTargetByMsg:
        for (const RuleMetadata* r : ctl.Rules()) {
          // The rule stays active; only the target described by collection_ and col_key_ is taken
          // out of it for this transaction.
          if (r->Msg() == value_) ctl.RemoveRuleTargetByID(r->ID(), collection_, col_key_);
        }
        return;
      case Option::kRuleRemoveTargetByTag:
        ctl.ForEachRuleWithTag(value_, [&](const RuleMetadata& r) {
          ctl.RemoveRuleTargetByID(r.ID(), collection_, col_key_);
        });
        return;
    }
  }

  ActionType Type() const override { return ActionType::kNondisruptive; }

 private:
  OptionName option_{};
  std::string value_;
  // Used by the three target removals. Stays kUnknown when the argument has no `;` part or names
  // an unknown collection.
  RuleVariable collection_ = RuleVariable::kUnknown;
  std::string col_key_;
};

}  // namespace

std::unique_ptr<Action> NewCtl() { return std::make_unique<Ctl>(); }

// Resolves `n` or `a-b`, both ends included, to the ids present in rules. With rules 90, 100, 150
// and 201, `100-200` gives 100 and 150. No match is a success with an empty list, while empty
// text, a bad number or a start above the end is an error.
vigil::Result<std::vector<int>> RangeToInts(const std::vector<const RuleMetadata*>& rules,
                                            std::string_view text) {
  if (text.empty()) return Fail("empty input");
  int64_t start = 0, end = 0;
  // The text is cut at the first dash, so anything after it, further dashes included, must parse
  // as the end number.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto a = vigil::base::ParseInt(text.substr(0, dash), 10, 64);
    if (!a) return Fail(a.error());
    auto b = vigil::base::ParseInt(text.substr(dash + 1), 10, 64);
    if (!b) return Fail(b.error());
    start = *a;
    end = *b;
    if (end < start) return Fail("invalid range, start > end");
  } else {
    auto a = vigil::base::ParseInt(text, 10, 64);
    if (!a) return Fail(a.error());
    start = end = *a;
  }
  std::vector<int> ids;
  for (const RuleMetadata* r : rules) {
    // Bounds are 64-bit and are never narrowed to int, so an end such as 9999999999 is simply
    // larger than any id. Walking the rules also keeps the cost tied to their number instead of
    // the width of the range.
    if (r->ID() >= start && r->ID() <= end) ids.push_back(r->ID());
  }
  return ids;
}

}  // namespace tessark::actions
