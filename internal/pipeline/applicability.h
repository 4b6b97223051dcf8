#pragma once

#include <string>
#include <string_view>

#include "internal/msgmodsec/message.h"

namespace vigil::pipeline {

// Whether the rule engine, and with it the rate-limit and attack-mode gates, applies to the file
// a request maps to: scripts do (also through path info, "/index.php/x"), static content does
// not, and a named location is always judged. Regular-expression locations are compiled once
// through a process-wide cache of 1024 entries.
bool UseTessarkProcessing(const msgmodsec::RequestPhase& request);

}  // namespace vigil::pipeline
