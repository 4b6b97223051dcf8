#pragma once

// The engine's rule actions (32 of them, ctl included), registered by
// tessark::actions::Register (declared in tessark/registry.h) under their lower-cased names.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessark/plugin.h"
#include "tessark/registry.h"

namespace tessark::actions {

// A new action object of that name (any case), as the registry's lookup gives it; `registry`
// serves the t action's transformation lookup. "invalid action %q" for an unknown name.
vigil::Result<std::unique_ptr<Action>> Get(const Registry& registry, std::string_view name);

// The engine's own environment, written by setenv. The daemon's real process environment is
// never changed from request threads (libc reads it without locks); child programs that the
// engine starts receive ChildEnvironment() instead.
void SetEnv(std::string_view name, std::string_view value);
// The process environment (as it was at the first call) with every setenv value laid over it,
// as "NAME=value" entries for execve: what the inspectFile operator's program receives.
std::vector<std::string> ChildEnvironment();

// The ids, in rule order, of the rules whose id lies in the range "A-B" or equals "A".
// Errors: "empty input", the number parser's, "invalid range, start > end".
vigil::Result<std::vector<int>> RangeToInts(const std::vector<const RuleMetadata*>& rules,
                                            std::string_view text);

}  // namespace tessark::actions
