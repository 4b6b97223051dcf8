/*
 * Takes one request through a fixed chain of stages and stops at the first that answers; a
 * separate entry point handles the log record afterwards. After the port skip a single Request
 * object is handed from stage to stage, so what one stage learned about it can serve the next. A
 * pass-class IP verdict does not end the chain in the full request phase: it is carried along to
 * decorate a later answer. Failures come back as Unanswered and leave logging and the fallback to
 * the caller, while ENGINE_OFF stands for a request the rule engine did not judge.
 */
#include "internal/pipeline/pipeline.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>

#include "internal/logging/logging.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/pipeline/applicability.h"
#include "internal/stat/stat.h"

namespace vigil::pipeline {

namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using Clock = std::chrono::steady_clock;

// Must run before the gates are built, because they bind references to *challenge. The limiter
// gets no default and is dereferenced too, so it has to be set by the caller.
Services WithDefaults(Services s) {
  if (!s.challenge) s.challenge = splash::Default();
  return s;
}

Answer EngineOff(const Request& request) {
  Answer a;
  a.response.id = request.Phase().id;
  a.response.action = Action::ENGINE_OFF;
  a.request_phase = true;
  return a;
}

// Leaves verdict_only false, so the caller logs the text as a request phase error.
Unanswered Failed(std::string text, Error cause) {
  return Unanswered{Error::WrapText(std::move(text), std::move(cause))};
}

}  // namespace

// Members are initialised in the order the class declares them, so services_ has to stay declared
// ahead of the gates. The shared pointers it holds keep the limiter and challenge alive for the
// gates' references.
Pipeline::Pipeline(const Config& config, Services services)
    : config_(config),
      services_(WithDefaults(std::move(services))),
      rate_limit_(*services_.limiter, *services_.challenge),
      attack_mode_(services_.uam, *services_.challenge) {}

// The order in which a request is judged; the first stage that answers ends it.
Judgement Pipeline::Judge(const msgmodsec::RequestPhase& phase, const modsecurity::Peer& peer,
                          std::unique_ptr<modsecurity::Transaction>& transaction) {
  // Works on the raw phase before any gate runs, so a skipped port is not counted by the rate
  // limiter.
  if (auto r = PortSkip(phase, config_.TessarkMode, config_.SkipUnknownPorts)) {
    return Answer{std::move(*r)};
  }
  Request request(phase, *services_.challenge, UseTessarkProcessing(phase));
  if (auto r = rate_limit_.Apply(request)) return Answer{std::move(*r)};
  if (auto r = attack_mode_.Apply(request)) return Answer{std::move(*r)};
  // Tested only after the gates, so verdict-only requests are rate limited and challenged as well.
  if (phase.verdict_only) return VerdictOnly(request);
  return RequestPhase(request, peer, transaction);
}

// The access checkers ask for the IP verdict alone, whatever the fronting proxy's switch.
Judgement Pipeline::VerdictOnly(Request& request) {
  const msgmodsec::RequestPhase& phase = request.Phase();
  const bool skip_verdict = services_.yaml && services_.yaml->Evaluate(phase).SkipVerdict;
  if (!skip_verdict) {
    auto v = services_.verdict->GetVerdict(request.View(), request.Facts());
    // The error is passed on unwrapped because the caller adds the "GetVerdict failed for" prefix
    // for verdict-only requests.
    if (!v) return std::unexpected(Unanswered{v.error(), true});
    // Pass-class verdicts are answers here too: WHITE is returned as built, without filling in the
    // id.
    if (*v) return Answer{std::move(**v)};
  }
  Answer a;
  a.response.id = phase.id;
  a.response.action = Action::ALLOW;
  return a;
}

// Stage rules, then the IP verdict, then the rule engine.
Judgement Pipeline::RequestPhase(Request& request, const modsecurity::Peer& peer,
                                 std::unique_ptr<modsecurity::Transaction>& transaction) {
  const msgmodsec::RequestPhase& phase = request.Phase();
  yamlrules::StageDecision stage;
  if (services_.yaml) stage = services_.yaml->Evaluate(phase);

  std::optional<Response> verdict;
  if (config_.EdgeveilEnabled && !stage.SkipVerdict) {
    auto v = services_.verdict->GetVerdict(request.View(), request.Facts());
    if (!v) {
      return std::unexpected(
          Failed(fmt::format("GetVerdict failed for {}: {}", phase.id, v.error()), v.error()));
    }
    verdict = std::move(*v);
  }
  // A pass-class verdict falls through and is kept, since its headers, and possibly its cookie, go
  // into the final answer.
  if (verdict && !msgmodsec::IsPassAction(verdict->action)) {
    return Answer{std::move(*verdict), true};
  }
  if (!stage.SkipTessark && request.UseTessark()) {
    return RuleChecker(request, peer, verdict, transaction);
  }
  Answer a = EngineOff(request);
  if (verdict) a.response.headers = verdict->headers;
  return a;
}

// The rule engine's answer carries the verdict's headers, and its cookie when the engine set
// none.
Judgement Pipeline::RuleChecker(Request& request, const modsecurity::Peer& peer,
                                const std::optional<Response>& verdict,
                                std::unique_ptr<modsecurity::Transaction>& transaction) {
  const msgmodsec::RequestPhase& phase = request.Phase();
  const auto timer = Clock::now();
  // Stored in the caller's pointer before processing starts, so the caller still holds the
  // transaction when a later step fails.
  transaction = services_.rules->NewTransactionWithID(phase.id);
  if (!transaction || transaction->IsRuleEngineOff()) {
    logging::LogDebug("transaction is not initialized for {}", phase.id);
    return EngineOff(request);
  }
  // Declared outside the try block so that a normal result and the out-of-memory error share the
  // timing and error handling below.
  Result<std::optional<Response>> answer = std::optional<Response>();
  try {
    answer = services_.rules->ProcessRequest(phase, transaction.get(), peer);
  } catch (const std::bad_alloc&) {
    // The engine could not get the memory this request needs: it is not judged, the daemon goes
    // on.
    answer = Fail(Error("out of memory", ErrorKind::kNone, ENOMEM));
  }
  stat::SetTessarkProcessRequestDelay(Clock::now() - timer, answer.has_value());
  if (!answer) {
    return std::unexpected(Failed(
        fmt::format("rulesChecker failed for {}: {}", phase.id, answer.error()), answer.error()));
  }
  if (!*answer) return EngineOff(request);
  Answer a{std::move(**answer), true};
  if (verdict) {
    // Headers are replaced, not merged: an engine answer with X-Own leaves with the verdict's
    // X-Verdict alone. The cookie works the other way round, and the engine's own=1 is kept.
    a.response.headers = verdict->headers;
    if (a.response.splash_cookie.empty()) a.response.splash_cookie = verdict->splash_cookie;
  }
  return a;
}

Status Pipeline::Log(const msgmodsec::LogPhase& log, modsecurity::Transaction* transaction) {
  const auto timer = Clock::now();
  auto answer = services_.rules->ProcessLog(log, transaction);
  stat::SetTessarkProcessLogDelay(Clock::now() - timer, answer.has_value());
  if (!answer) return Fail(Error::Wrap("rulesChecker failed", answer.error()));
  return {};
}

}  // namespace vigil::pipeline
