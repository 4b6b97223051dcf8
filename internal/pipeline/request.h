#pragma once

#include <optional>

#include "internal/msgmodsec/message.h"
#include "internal/splash/splash.h"
#include "internal/wraps/wrapped_request.h"

namespace vigil::pipeline {

// One request on its way through the pipeline: the decoded frame, the view every stage reads
// (built once), and what the stages share, each found at most once: whether the rule engine
// applies, whether it is a challenge check request, and which challenge cookie it carries.
class Request {
 public:
  // `phase` must outlive the request and stay unchanged.
  Request(const msgmodsec::RequestPhase& phase, splash::Component& challenge, bool use_tessark)
      : phase_(phase), view_(phase), challenge_(challenge), use_tessark_(use_tessark) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const msgmodsec::RequestPhase& Phase() const { return phase_; }
  const wraps::WrappedRequestInfo& View() const { return view_; }
  // Whether the rule engine, and with it the two gates, applies to the requested file.
  bool UseTessark() const { return use_tessark_; }

  bool IsCheckRequest() {
    if (!check_request_) check_request_ = challenge_.IsCheckRequest(view_);
    return *check_request_;
  }
  splash::CookieKind Cookie() {
    if (!cookie_) cookie_ = challenge_.CheckCookie(view_);
    return *cookie_;
  }
  splash::Facts Facts() { return {Cookie(), IsCheckRequest()}; }

 private:
  const msgmodsec::RequestPhase& phase_;
  const wraps::WrappedRequestInfo view_;
  splash::Component& challenge_;
  const bool use_tessark_;
  std::optional<bool> check_request_;
  std::optional<splash::CookieKind> cookie_;
};

}  // namespace vigil::pipeline
