/*
 * Turns action names from rules into objects that configure a rule while it is being parsed. The
 * classes defined here do their work in Init, which checks the argument before writing to the
 * RuleBuilder, and they inherit an Evaluate that does nothing; the New functions supply the
 * remaining actions. One table pairs names with factories, and both the direct lookup and the bulk
 * registration draw on it. Factories receive a registry pointer that only the transformation
 * action keeps, so the registry has to outlive such actions.
 */
#include "tessark/internal/actions/actions.h"

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "tessark/internal/actions/action_kinds.h"
#include "tessark/macro.h"

namespace tessark::actions {
namespace {

using vigil::Fail;
using vigil::Failf;
using vigil::Status;

// Removes one pair of enclosing double or single quotes from a text of at least 2 characters.
std::string_view StripQuotes(std::string_view s) {
  // The size test stops a lone quote, which is both front and back, from passing as a pair.
  // Mismatched quotes such as "a' are left as they are.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// An action that keeps nothing of its own: Init writes the rule, Evaluate does nothing.
class RuleShaping : public Action {
 public:
  void Evaluate(const RuleMetadata&, TransactionState&) const override {}
};

// Fixes the action type at compile time, leaving a subclass only Init to supply.
template <ActionType kType>
class Typed : public RuleShaping {
 public:
  ActionType Type() const override { return kType; }
};

class Id final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    auto n = vigil::base::ParseInt(arg, 10, 32);
    if (!n) return Fail(n.error());
    // Zero is refused along with negatives because InterruptionRuleID reads a rule ID of 0 as
    // absent and reports the parent's instead.
    if (*n <= 0) return Failf("invalid id argument, {} must be positive", *n);
    rule.SetID(static_cast<int>(*n));
    return {};
  }
};

class Msg final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    // Quotes come off before the empty test, so an argument of just '' is reported as missing
    // instead of reaching the macro parser.
    arg = StripQuotes(arg);
    if (arg.empty()) return Fail("missing arguments");
    auto m = Macro::New(arg);
    if (!m) return Fail(m.error());
    rule.SetMsg(*m);
    return {};
  }
};

class LogData final : public Typed<ActionType::kNondisruptive> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    // The argument reaches the macro parser as given; unlike in Msg, enclosing quotes stay part of
    // the text.
    auto m = Macro::New(arg);
    if (!m) return Fail(m.error());
    rule.SetLogData(*m);
    return {};
  }
};

class Rev final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    rule.SetRevision(arg);
    return {};
  }
};

class Ver final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    rule.SetVersion(arg);
    return {};
  }
};

class Tag final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    rule.AddTag(arg);
    return {};
  }
};

class Severity final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    auto s = ParseRuleSeverity(arg);
    if (!s) return Fail(s.error());
    rule.SetSeverity(*s);
    return {};
  }
};

class Maturity final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    auto n = vigil::base::ParseInt(arg, 10, 64);
    if (!n) return Fail(n.error());
    // The range is tested on the parsed value before it is narrowed to int. With the cast first,
    // 4294967301 (2^32 + 5) would typically wrap to 5 and pass as valid.
    if (*n < 1 || *n > 9) return Failf("invalid argument, {} should be between 1 and 9", *n);
    rule.SetMaturity(static_cast<int>(*n));
    return {};
  }
};

class Phase final : public Typed<ActionType::kMetadata> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    auto p = ParseRulePhase(arg);
    if (!p) return Fail(p.error());
    rule.SetPhase(*p);
    return {};
  }
};

class StatusAction final : public Typed<ActionType::kData> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    auto n = vigil::base::ParseInt(arg, 10, 32);
    // The parser's error gets a prefix here, whereas Id passes it on unchanged.
    if (!n) return Failf("invalid argument: {}", n.error().text());
    rule.SetDisruptiveStatus(static_cast<int>(*n));
    return {};
  }
};

// Actions without an argument whose Init sets one flag (or nothing).
template <ActionType kType, void (*kApply)(RuleBuilder&)>
class Flag final : public Typed<kType> {
 public:
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    // Checked before kApply runs, so a rejected argument leaves the rule untouched.
    if (!arg.empty()) return Fail("unexpected arguments");
    kApply(rule);
    return {};
  }
};

void SetLogOn(RuleBuilder& r) { r.SetLog(true); }
void SetLogOff(RuleBuilder& r) { r.SetLog(false); }
void SetAuditOn(RuleBuilder& r) { r.SetAudit(true); }
void SetAuditOff(RuleBuilder& r) { r.SetAudit(false); }
void SetCaptureOn(RuleBuilder& r) { r.SetCapture(true); }
void SetMultiMatchOn(RuleBuilder& r) { r.SetMultiMatch(true); }
void SetChainOn(RuleBuilder& r) { r.SetHasChain(true); }
// Used by block, pass and exec: their Init only rejects an argument, and the action's type is all
// that they otherwise carry.
void Nothing(RuleBuilder&) {}

class T final : public Typed<ActionType::kNondisruptive> {
 public:
  explicit T(const Registry* registry) : registry_(registry) {}
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    // Handled before the registry lookup, so a transformation registered as "none" could not be
    // reached through this action. The comparison is exact: "None" goes to the registry. Order
    // matters, since clearing affects what earlier Init calls added and not what later ones add.
    if (arg == "none") {
      rule.ClearTransformations();
      return {};
    }
    auto fn = registry_->GetTransformation(arg);
    if (!fn) return Fail(fn.error());
    return rule.AddTransformation(arg, *fn);
  }

 private:
  // Borrowed, not owned; Init dereferences it without a null check, so it must point to a live
  // registry.
  const Registry* registry_;
};

using Factory = std::unique_ptr<Action> (*)(const Registry*);

// Accepts a registry it ignores, so that actions needing none still fit the Factory signature.
template <class A>
std::unique_ptr<Action> Make(const Registry*) {
  return std::make_unique<A>();
}

// The factory is a plain function pointer, so lambdas in the table cannot capture; whatever they
// need must arrive as the argument. The name is a view, valid here because it refers to a string
// literal.
struct Entry {
  std::string_view name;
  Factory make;
};

// Names must stay distinct even when case is ignored, because Get returns the first match and a
// later duplicate would never be reached.
const Entry kEntries[] = {
    {"allow", [](const Registry*) { return NewAllow(); }},
    {"auditlog", Make<Flag<ActionType::kNondisruptive, SetAuditOn>>},
    {"block", Make<Flag<ActionType::kDisruptive, Nothing>>},
    {"capture", Make<Flag<ActionType::kNondisruptive, SetCaptureOn>>},
    {"chain", Make<Flag<ActionType::kFlow, SetChainOn>>},
    {"ctl", [](const Registry*) { return NewCtl(); }},
    {"deny", [](const Registry*) { return NewDeny(); }},
    {"drop", [](const Registry*) { return NewDrop(); }},
    {"exec", Make<Flag<ActionType::kNondisruptive, Nothing>>},
    {"expirevar", [](const Registry*) { return NewExpireVar(); }},
    {"id", Make<Id>},
    {"initcol", [](const Registry*) { return NewInitCol(); }},
    {"log", Make<Flag<ActionType::kNondisruptive, SetLogOn>>},
    {"logdata", Make<LogData>},
    {"maturity", Make<Maturity>},
    {"msg", Make<Msg>},
    {"multiMatch", Make<Flag<ActionType::kNondisruptive, SetMultiMatchOn>>},
    {"noauditlog", Make<Flag<ActionType::kNondisruptive, SetAuditOff>>},
    {"nolog", Make<Flag<ActionType::kNondisruptive, SetLogOff>>},
    {"pass", Make<Flag<ActionType::kDisruptive, Nothing>>},
    {"phase", Make<Phase>},
    {"redirect", [](const Registry*) { return NewRedirect(); }},
    {"rev", Make<Rev>},
    {"setenv", [](const Registry*) { return NewSetEnv(); }},
    {"setvar", [](const Registry*) { return NewSetVar(); }},
    {"severity", Make<Severity>},
    {"skip", [](const Registry*) { return NewSkip(); }},
    {"skipAfter", [](const Registry*) { return NewSkipAfter(); }},
    {"status", Make<StatusAction>},
    {"t", [](const Registry* r) -> std::unique_ptr<Action> { return std::make_unique<T>(r); }},
    {"tag", Make<Tag>},
    {"ver", Make<Ver>},
};

}  // namespace

vigil::Result<std::unique_ptr<Action>> Get(const Registry& registry, std::string_view name) {
  // Both sides are lowered because the table itself holds mixed-case names: "SKIPAFTER" and
  // "skipafter" both find "skipAfter". The error below quotes the name as the caller wrote it.
  const std::string lower = vigil::base::AsciiLower(name);
  for (const Entry& e : kEntries) {
    if (vigil::base::AsciiLower(e.name) == lower) return e.make(&registry);
  }
  return Failf("invalid action {}", vigil::base::GoQuote(name));
}

void Register(Registry& registry) {
  const Registry* r = &registry;
  for (const Entry& e : kEntries) {
    Factory make = e.make;
    // The closure copies the function pointer but holds only the registry's address, so the
    // registry must stay in place for as long as the closure can be called. Each call builds a new
    // action.
    registry.RegisterAction(e.name, [make, r] { return make(r); });
  }
}

}  // namespace tessark::actions
