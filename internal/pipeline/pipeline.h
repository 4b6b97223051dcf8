#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/msgmodsec/message.h"
#include "internal/pipeline/gates.h"
#include "internal/splash/splash.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"
#include "internal/yamlrules/yamlrules.h"
#include "pkg/base/error.h"

// The verdict pipeline: how one decoded request is judged, from the port skip through the gates,
// the stage rules and the IP verdict to the rule engine, and how its log phase is audited. It
// knows nothing of sockets or frames.
namespace vigil::pipeline {

// The pipeline's settings for one pass.
struct Config {
  bool TessarkMode = false;      // requests reach the rule engine through the connector modules
  bool EdgeveilEnabled = false;  // the fronting proxy is on: ordinary requests get an IP verdict
  bool SkipUnknownPorts = true;
};

// The services a pass judges with. `yaml` and `uam` may be null; `challenge` defaults to the
// process-wide challenge component.
struct Services {
  std::shared_ptr<verdict::Service> verdict;
  std::shared_ptr<modsecurity::RulesChecker> rules;
  std::shared_ptr<yamlrules::Engine> yaml;
  std::shared_ptr<l7prot::Limiter> limiter;
  std::shared_ptr<uam::Server> uam;
  std::shared_ptr<splash::Component> challenge;
};

// The answer to a request.
struct Answer {
  msgmodsec::Response response;
  // The answer of the request phase proper (not a skip, a gate or a verdict-only request): when
  // it cannot be written, the fallback still carries its id.
  bool request_phase = false;
};

// A request the pipeline could not answer. The caller logs `error` as "RequestPhase error: %v",
// or, for a verdict-only request, as "GetVerdict failed for %s: %v" with the request's id, and
// answers with the fallback.
struct Unanswered {
  Error error;
  bool verdict_only = false;
};

using Judgement = std::expected<Answer, Unanswered>;

class Pipeline {
 public:
  Pipeline(const Config& config, Services services);

  // Judges one request. When the rule engine ran, `transaction` holds its transaction (also on
  // failure); a pass-class answer with a transaction is followed by the log phase.
  Judgement Judge(const msgmodsec::RequestPhase& phase, const modsecurity::Peer& peer,
                  std::unique_ptr<modsecurity::Transaction>& transaction);

  // Runs the web server's log record through the request's transaction, for audit only.
  Status Log(const msgmodsec::LogPhase& log, modsecurity::Transaction* transaction);

 private:
  Judgement VerdictOnly(Request& request);
  Judgement RequestPhase(Request& request, const modsecurity::Peer& peer,
                         std::unique_ptr<modsecurity::Transaction>& transaction);
  Judgement RuleChecker(Request& request, const modsecurity::Peer& peer,
                        const std::optional<msgmodsec::Response>& verdict,
                        std::unique_ptr<modsecurity::Transaction>& transaction);

  const Config config_;
  const Services services_;
  RateLimitGate rate_limit_;
  AttackModeGate attack_mode_;
};

}  // namespace vigil::pipeline
