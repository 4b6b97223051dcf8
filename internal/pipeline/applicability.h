#pragma once

#include <string>
#include <string_view>

#include "internal/msgmodsec/message.h"

namespace vigil::pipeline {

// Whether the rule engine, and with it the rate-limit and attack-mode gates, applies to the file
// a request maps to: scripts do, static content does not. Regular-expression locations are
// compiled once through a process-wide cache of 1024 entries.
bool UseTessarkProcessing(const msgmodsec::RequestPhase& request);

}  // namespace vigil::pipeline
