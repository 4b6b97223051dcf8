#pragma once

// Constructors of the actions that keep a parsed argument, shared inside the package.

#include <memory>
#include <string_view>

#include "tessark/plugin.h"

namespace tessark::actions {

std::unique_ptr<Action> NewAllow();
std::unique_ptr<Action> NewDeny();
std::unique_ptr<Action> NewDrop();
std::unique_ptr<Action> NewRedirect();
std::unique_ptr<Action> NewSkip();
std::unique_ptr<Action> NewSkipAfter();
std::unique_ptr<Action> NewSetVar();
std::unique_ptr<Action> NewExpireVar();
std::unique_ptr<Action> NewInitCol();
std::unique_ptr<Action> NewSetEnv();
std::unique_ptr<Action> NewCtl();

// The id an interruption reports: the rule's own, or its chain head's for a chained rule.
inline int InterruptionRuleID(const RuleMetadata& rule) {
  return rule.ID() != 0 ? rule.ID() : rule.ParentID();
}

}  // namespace tessark::actions
