#pragma once

#include <chrono>

#include "internal/stat/config.h"
#include "pkg/base/error.h"

// The process-wide statistics collector: every subsystem reports into it through these free
// functions (one atomic load and one atomic addition, no lock); the figures are sent to the
// messaging service at an interval.
namespace vigil::stat {

// Installs the sending collector (first pass only), starts its send loop and stops the one it
// replaced. Refuses an empty URL or token path.
Status Init(const Config& config);
// Installs a collector that does nothing and stops the sending one; later reports are ignored.
void Stop();

// Durations of one stage; `success` picks the outcome's histogram.
void SetNetworkDelay(std::chrono::nanoseconds d, bool success);
void SetVerdictDelay(std::chrono::nanoseconds d, bool success);
void SetTessarkProcessRequestDelay(std::chrono::nanoseconds d, bool success);
void SetTessarkProcessLogDelay(std::chrono::nanoseconds d, bool success);
void SetL7ProtMatchDelay(std::chrono::nanoseconds d, bool success);
// Always counted as a success.
void SetYamlEvaluateDelay(std::chrono::nanoseconds d);
void AddUamTriggered();
void AddL7ProtTriggered();
// Feature switches, reported as heartbeats every 12 hours and right after a switch-on.
void SetUamEnabled(bool enabled);
void SetL7ProtEnabled(bool enabled);

}  // namespace vigil::stat
