#include "internal/modsecurity/rule_set_state.h"

namespace vigil::modsecurity {

RuleSetState& ProcessRuleSetState() {
  static RuleSetState* state = new RuleSetState;  // never destroyed: read by late threads
  return *state;
}

}  // namespace vigil::modsecurity
