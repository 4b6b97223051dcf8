#pragma once

#include <chrono>

#include "internal/stat/config.h"
#include "pkg/base/error.h"

// The process-wide statistics collector: every subsystem reports into it through these free
// functions; figures are sent to the messaging service at an interval.
namespace vigil::stat {

// Installs the collector (first pass only) and starts its sender.
Status Init(const Config& config);
// Stops the sender; later reports are ignored.
void Stop();

void SetNetworkDelay(std::chrono::nanoseconds d);
void SetVerdictDelay(std::chrono::nanoseconds d);
void SetTessarkProcessRequestDelay(std::chrono::nanoseconds d);
void SetTessarkProcessLogDelay(std::chrono::nanoseconds d);
void SetL7ProtMatchDelay(std::chrono::nanoseconds d);
void SetYamlEvaluateDelay(std::chrono::nanoseconds d);
void AddUamTriggered();
void AddL7ProtTriggered();
void SetUamEnabled(bool enabled);
void SetL7ProtEnabled(bool enabled);

}  // namespace vigil::stat
