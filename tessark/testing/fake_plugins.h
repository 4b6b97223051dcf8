#pragma once

// A small kit of fake plug-ins for the engine core's own tests: enough operators, actions,
// transformations, a body processor and an audit writer to compile and run rule sets without the
// rule library.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessark/registry.h"

namespace tessark::testing {

// Records every audit record written (request id, message count, parts, error lines).
struct CapturedAudit {
  std::string id;
  std::string parts;
  std::vector<AuditLogMessage> messages;
  AuditLogTransaction transaction;
};
struct AuditCapture {
  std::mutex mu;
  std::vector<CapturedAudit> records;
  int inits = 0;
};

// A registry holding the fakes; "serial" and "capture" writers record into the capture.
Registry& FakeRegistry();
AuditCapture& FakeAuditCapture();

}  // namespace tessark::testing
