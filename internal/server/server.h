#pragma once

#include <memory>

#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/server/config.h"
#include "internal/splash/splash.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"
#include "internal/yamlrules/yamlrules.h"
#include "pkg/base/error.h"

// The request server: serves the WAF socket and the IP-category socket.
namespace vigil::server {

class Server {
 public:
  virtual ~Server() = default;
  // Removes and binds the two socket files and starts accepting; in rule-engine mode it first
  // initialises the rule checker.
  virtual Status Start() = 0;
  // Stops accepting, ends running exchanges, stops the verdict service and closes the rule
  // checker. The socket files stay.
  virtual void Stop() = 0;
};

// `yaml` and `uam` may be null. `challenge` defaults to the process-wide challenge component.
std::unique_ptr<Server> NewServer(const Config& config, std::shared_ptr<verdict::Service> verdict,
                                  std::shared_ptr<modsecurity::RulesChecker> rules,
                                  std::shared_ptr<yamlrules::Engine> yaml,
                                  std::shared_ptr<l7prot::Limiter> limiter,
                                  std::shared_ptr<uam::Server> uam,
                                  std::shared_ptr<splash::Component> challenge = nullptr);

// "{SocketPath:... SkipUnknownPorts:true}", the form of the start-up DEBUG line.
std::string ConfigString(const Config& config);

}  // namespace vigil::server
