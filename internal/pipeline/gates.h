#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/l7prot/l7prot.h"
#include "internal/msgmodsec/message.h"
#include "internal/pipeline/request.h"
#include "internal/splash/splash.h"
#include "internal/uam/uam.h"

// The gates a request passes before its verdict: each answers the request itself, or lets it go
// on (none).
namespace vigil::pipeline {

// Outside rule-engine mode, with unknown ports skipped, a request to a port the web server is
// not known to serve the public on is let through unjudged.
std::optional<msgmodsec::Response> PortSkip(const msgmodsec::RequestPhase& phase, bool tessark_mode,
                                            bool skip_unknown_ports);

// The challenge both gates ask for: the component's page, its verdict on a check request, or
// ENGINE_OFF when the component fails. The answer carries the request's id.
msgmodsec::Response ChallengeStep(splash::Component& challenge, std::string_view gate,
                                  Request& request, int64_t cookie_ttl);

// The layer-7 rate limiter. It runs for requests the rule engine applies to and for check
// requests, and counts each. An exceeded limit answers with its action; one that asks for the
// challenge is cleared by the cookie of a solved challenge. A check request is judged under a
// limit that asks for the challenge, since answering it is how a client clears that limit.
class RateLimitGate {
 public:
  RateLimitGate(l7prot::Limiter& limiter, splash::Component& challenge)
      : limiter_(limiter), challenge_(challenge) {}
  std::optional<msgmodsec::Response> Apply(Request& request);

 private:
  l7prot::Limiter& limiter_;
  splash::Component& challenge_;
};

// Attack mode puts chosen paths of a domain behind the challenge; only the cookie of a solved
// challenge clears it. A check request is also matched by the page it came from.
class AttackModeGate {
 public:
  // `service` may be null: then the gate never answers.
  AttackModeGate(std::shared_ptr<uam::Server> service, splash::Component& challenge)
      : service_(std::move(service)), challenge_(challenge) {}
  std::optional<msgmodsec::Response> Apply(Request& request);

 private:
  std::shared_ptr<uam::Server> service_;
  splash::Component& challenge_;
};

}  // namespace vigil::pipeline
