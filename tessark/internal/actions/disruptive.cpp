// Disruptive actions (allow, deny, drop, redirect) and flow actions (skip, skipAfter).

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "tessark/internal/actions/action_kinds.h"
#include "tessark/macro.h"

namespace tessark::actions {
namespace {

using vigil::Fail;
using vigil::Failf;
using vigil::Status;

// Implements the actions that end or redirect a transaction's processing and those that jump over
// rules. Init validates the argument once and keeps the result in the action; Evaluate only reads
// it, so all per-request effects land in the transaction. Deny, drop and redirect hand an
// Interruption to the transaction, while allow, skip and skipAfter set a mode, a count or a marker
// name on its control object. The reported type, disruptive or flow, separates the two families.
class Allow final : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (arg.empty()) {
      type_ = AllowType::kAll;
    } else if (arg == "phase") {
      type_ = AllowType::kPhase;
    } else if (arg == "request") {
      type_ = AllowType::kRequest;
    } else {
      return Failf("invalid argument {}", vigil::base::GoQuote(arg));
    }
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    tx.Control().SetAllowType(type_);
  }
  ActionType Type() const override { return ActionType::kDisruptive; }

 private:
  AllowType type_ = AllowType::kAll;
};

// Supplies the argument check and the type for actions that take no argument, leaving subclasses
// to define Evaluate alone.
class NoArgDisruptive : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (!arg.empty()) return Fail("unexpected arguments");
    return {};
  }
  ActionType Type() const override { return ActionType::kDisruptive; }
};

class Deny final : public NoArgDisruptive {
 public:
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) const override {
    // A status of 0 counts as not set and becomes 403; a rule with status 406 denies with 406.
    const int status = rule.Status() != 0 ? rule.Status() : 403;
    tx.Interrupt(Interruption{
        .rule_id = InterruptionRuleID(rule), .action = "deny", .status = status, .data = {}});
  }
};

class Drop final : public NoArgDisruptive {
 public:
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) const override {
    // The rule's status is passed on as it is, so it may be 0; deny's fallback does not apply
    // here.
    tx.Interrupt(Interruption{.rule_id = InterruptionRuleID(rule),
                              .action = "drop",
                              .status = rule.Status(),
                              .data = {}});
  }
};

class Redirect final : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    auto m = Macro::New(arg);
    if (!m) return Fail(m.error());
    // Set on success only, so Evaluate, which dereferences it unchecked, must follow a successful
    // Init.
    target_ = *m;
    return {};
  }
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) const override {
    int status = rule.Status();
    // Only these four codes are kept; any other, including an unset 0 or a 403, becomes 302.
    if (status != 301 && status != 302 && status != 303 && status != 307) status = 302;
    tx.Interrupt(Interruption{.rule_id = InterruptionRuleID(rule),
                              .action = "redirect",
                              .status = status,
                              .data = target_->Expand(tx)});
  }
  ActionType Type() const override { return ActionType::kDisruptive; }

 private:
  std::shared_ptr<const Macro> target_;
};

class Skip final : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    auto n = vigil::base::ParseInt(arg, 10, 32);
    if (!n) return Fail(n.error());
    if (*n <= 0) return Failf("invalid argument, {} must be greater than 1", *n);
    // Parsing was limited to 32 bits, so the cast loses nothing, and the count is at least 1.
    count_ = static_cast<int>(*n);
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    tx.Control().SetSkip(count_);
  }
  ActionType Type() const override { return ActionType::kFlow; }

 private:
  int count_ = 0;
};

class SkipAfter final : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    // Strips one matching pair of quotes: `"END"` becomes `END`, while a lone quote or a
    // mismatched pair is left alone. This comes before the empty check so that `""` is refused as
    // missing.
    if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') &&
        arg.back() == arg.front()) {
      arg = arg.substr(1, arg.size() - 2);
    }
    if (arg.empty()) return Fail("missing arguments");
    marker_ = std::string(arg);
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    tx.DebugLogger().Debug().Str("value", marker_).Msg("Starting secmarker");
    tx.Control().SetSkipAfter(marker_);
  }
  ActionType Type() const override { return ActionType::kFlow; }

 private:
  std::string marker_;
};

}  // namespace

std::unique_ptr<Action> NewAllow() { return std::make_unique<Allow>(); }
std::unique_ptr<Action> NewDeny() { return std::make_unique<Deny>(); }
std::unique_ptr<Action> NewDrop() { return std::make_unique<Drop>(); }
std::unique_ptr<Action> NewRedirect() { return std::make_unique<Redirect>(); }
std::unique_ptr<Action> NewSkip() { return std::make_unique<Skip>(); }
std::unique_ptr<Action> NewSkipAfter() { return std::make_unique<SkipAfter>(); }

}  // namespace tessark::actions
