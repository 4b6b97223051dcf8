#pragma once

#include <cstddef>
#include <mutex>
#include <string>

// What the rule engine is judging with, for the control command `status`: kept apart from the
// checker so that readers do not pull in the engine.
namespace vigil::modsecurity {

struct RuleSetStatus {
  // "not started" (the rule checker never initialised: not in rule-engine mode), "ok", "kept
  // last good rule set" (the newest rule files failed to build) or "no rules" (no rule set ever
  // built).
  std::string state = "not started";
  // Rules of the engine in force; 0 without one.
  size_t rules_loaded = 0;
  // The latest build failure with its file and line; empty once a build succeeds.
  std::string last_error;
};

class RuleSetState {
 public:
  RuleSetStatus Get() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  void Set(RuleSetStatus status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }

 private:
  mutable std::mutex mu_;
  RuleSetStatus status_;
};

// The process's rule-engine state; the rule checker writes it at every build.
RuleSetState& ProcessRuleSetState();

}  // namespace vigil::modsecurity
