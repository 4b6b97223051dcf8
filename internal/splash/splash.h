#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/msgmodsec/message.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"

// The challenge component: the bot-check page, its cookie and the validation of check requests.
// Until the component itself is built this package holds what the request service needs of it:
// the table of known web-server ports, the counter of reporting tasks and a component that never
// challenges.
namespace vigil::splash {

// Whether `port` is a listening port of the web server that the daemon knows (80, 443, 8086 and
// the fronting proxy's back-end ports).
bool IsKnownPort(int32_t port);
// The public port a known listening port stands for.
std::optional<int32_t> PublicPort(int32_t port);

// Tasks that report challenge outcomes to the security agent are counted process-wide, so that
// the request server's stop can wait for them.
void ReportingTaskStarted();
void ReportingTaskDone();
void WaitReportingTasks();

// What Process answers: a complete Response (empty id and ip), and a failure. A failure that
// carries ErrorKind::kValidation is a client that failed the challenge; the answer still holds.
struct ProcessResult {
  msgmodsec::Response response;
  std::optional<Error> error;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual bool CheckCookie(const wraps::WrappedRequest& request) = 0;
  virtual bool IsCheckRequest(const wraps::WrappedRequest& request) = 0;
  virtual std::string CheckRequestTarget(const wraps::WrappedRequest& request) = 0;
  virtual ProcessResult Process(const wraps::WrappedRequest& request, bool as_captcha,
                                int64_t cookie_ttl_seconds) = 0;
};

// The process-wide component.
std::shared_ptr<Component> Default();

}  // namespace vigil::splash
