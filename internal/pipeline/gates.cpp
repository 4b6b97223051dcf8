/*
 * Decides whether a request gets an answer before further processing: by its port, by a rate limit
 * or by attack mode. An empty optional means the gate has no objection and processing goes on; a
 * Response is final for that gate. Both gate classes hand requests that need a challenge to
 * ChallengeStep, which turns the outcome into a Response. They also handle check requests, which
 * carry a client's reply to a challenge, even when UseTessark is false.
 */
#include "internal/pipeline/gates.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/logging/logging.h"

namespace vigil::pipeline {

namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using splash::CookieKind;

Response Answer(Action action, const std::string& id) {
  Response r;
  r.action = action;
  r.id = id;
  return r;
}

}  // namespace

std::optional<Response> PortSkip(const msgmodsec::RequestPhase& phase, bool tessark_mode,
                                 bool skip_unknown_ports) {
  if (tessark_mode || !skip_unknown_ports || splash::IsKnownPort(phase.server_port)) {
    return std::nullopt;
  }
  logging::LogInfo("processing skipped for port: {}", phase.server_port);
  return Answer(Action::ALLOW, phase.id);
}

// A failed validation is a normal outcome, so the response built by the challenge is still sent.
// Any other error discards it and answers ENGINE_OFF.
Response ChallengeStep(splash::Component& challenge, std::string_view gate, Request& request,
                       int64_t cookie_ttl) {
  const wraps::WrappedRequest& view = request.View();
  splash::ProcessResult result =
      challenge.Process(view, false, cookie_ttl, request.Cookie() == CookieKind::kTrusted);
  Response r;
  if (!result.error) {
    r = std::move(result.response);
  } else if (result.error->Is(ErrorKind::kValidation)) {
    logging::LogInfo("{}: {}: splash challenge was not passed: {}", gate, view.GetRealIp(),
                     *result.error);
    r = std::move(result.response);
  } else {
    logging::LogWarning("{}: splash error: {}", gate, *result.error);
    r.action = Action::ENGINE_OFF;
  }
  // Set last, because moving the result into r would overwrite an id assigned earlier.
  r.id = request.Phase().id;
  return r;
}

std::optional<Response> RateLimitGate::Apply(Request& request) {
  const bool check_request = request.IsCheckRequest();
  if (!request.UseTessark() && !check_request) return std::nullopt;
  const wraps::WrappedRequest& view = request.View();
  auto result = limiter_.Match(view);
  // A limiter failure lets the request through this gate rather than blocking it.
  if (!result) {
    logging::LogWarning("l7prot: {}", result.error());
    return std::nullopt;
  }
  switch (result->Action) {
    case l7prot::Action::kContinue:
      // Also before the limit is reached: the check request is the answer to a page this limit
      // asked for.
      if (check_request && limiter_.PeekAction(view).Action == l7prot::Action::kSplash) {
        return ChallengeStep(challenge_, "l7prot", request, 0);
      }
      return std::nullopt;
    case l7prot::Action::kAllow:
      return Answer(Action::ALLOW, request.Phase().id);
    case l7prot::Action::kDeny:
      return Answer(Action::DENY, request.Phase().id);
    // The check request is tested before the cookie, so it reaches the challenge even when a
    // trusted cookie came with it.
    case l7prot::Action::kSplash:
      // The lifetime a check request earns travels in the request itself.
      if (check_request) return ChallengeStep(challenge_, "l7prot", request, 0);
      if (request.Cookie() == CookieKind::kTrusted) {
        logging::LogDebug(
            "l7prot: client {}/{} splash cookie valid on exceeded request, bypassing gate",
            view.GetIp(), view.GetRealIp());
        return std::nullopt;
      }
      // The new cookie lasts as long as the limit's window: a two-minute Timeframe gives 120.
      // Fractions of a second are dropped.
      return ChallengeStep(
          challenge_, "l7prot", request,
          std::chrono::duration_cast<std::chrono::seconds>(result->Timeframe).count());
  }
  // Every case above returns, so only an action outside the four gets here, and it does not block
  // the request.
  logging::LogError("l7prot: unknown action: {} for request from {}/{}",
                    l7prot::ActionName(result->Action), view.GetIp(), view.GetRealIp());
  return std::nullopt;
}

std::optional<Response> AttackModeGate::Apply(Request& request) {
  if (!service_) return std::nullopt;
  const bool check_request = request.IsCheckRequest();
  if (!request.UseTessark() && !check_request) return std::nullopt;
  const wraps::WrappedRequest& view = request.View();
  // Unlike in the rate limit, a trusted cookie ends this gate for check requests too.
  if (request.Cookie() == CookieKind::kTrusted) {
    logging::LogDebug("uam: client {}/{} splash cookie valid, skipping", view.GetIp(),
                      view.GetRealIp());
    return std::nullopt;
  }
  if (!service_->IsEnabled()) return std::nullopt;
  const std::string_view host = view.GetHost();
  if (host.empty()) {
    logging::LogWarning("uam: empty host for request from {}/{}", view.GetIp(), view.GetRealIp());
    return std::nullopt;
  }
  // A check request is matched on its own URI and on the target it reports, so a rule covering
  // just that target still applies.
  std::vector<std::string> targets{request.Phase().unparsed_uri};
  if (check_request) {
    if (auto target = challenge_.CheckRequestTarget(view); !target.empty()) {
      targets.push_back(std::move(target));
    }
  }
  const uam::MatchResult match = service_->MatchRequest(host, targets);
  if (!match.Matched) return std::nullopt;
  Response r = ChallengeStep(challenge_, "uam", request, match.CookieTTL);
  // Only an answer that shows the challenge counts as a hit; a passed check or an ENGINE_OFF does
  // not.
  if (r.action == Action::SPLASH) service_->RecordHit(match.RuleID);
  return r;
}

}  // namespace vigil::pipeline
