/*
 * Accepts the reports and throws them away. Init succeeds whatever the configuration holds, even
 * an empty URL or token path, and Stop has nothing to end.
 */
#include "internal/stat/stat.h"

namespace vigil::stat {

// Collects nothing until the real collector replaces this file.
Status Init(const Config&) { return {}; }
void Stop() {}
void SetNetworkDelay(std::chrono::nanoseconds) {}
void SetVerdictDelay(std::chrono::nanoseconds) {}
void SetTessarkProcessRequestDelay(std::chrono::nanoseconds) {}
void SetTessarkProcessLogDelay(std::chrono::nanoseconds) {}
void SetL7ProtMatchDelay(std::chrono::nanoseconds) {}
void SetYamlEvaluateDelay(std::chrono::nanoseconds) {}
void AddUamTriggered() {}
void AddL7ProtTriggered() {}
void SetUamEnabled(bool) {}
void SetL7ProtEnabled(bool) {}

}  // namespace vigil::stat
