#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/protocol/frames.h"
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
  // Takes over the two listening sockets of an earlier server (or binds them anew), initialises
  // the rule checker in rule-engine mode, and starts accepting.
  virtual Status Start() = 0;
  // Stops accepting (connections then wait in the backlog for the next server), lets requests
  // under way be judged, ends the remaining exchanges, stops the verdict service and closes the
  // rule checker. The listening sockets stay open for the next server.
  virtual void Stop() = 0;
};

// How the server runs, for tests and benchmarks; the defaults are the daemon's.
struct Tuning {
  // Threads that judge requests; 0: one per core the process may use.
  size_t workers = 0;
  // Time for each frame to arrive.
  std::chrono::milliseconds read_deadline = protocol::kReadDeadline;
  // How long a web server waits for the answer once its request arrived: a request still
  // unjudged then is dropped, since its answer would reach nobody.
  std::chrono::milliseconds answer_deadline = protocol::kAnswerDeadline;
  // How long a stop waits, beyond the read deadline, for requests under way to be judged.
  std::chrono::milliseconds stop_grace{500};
  // Called on the event loop's thread for every accepted connection (tests).
  std::function<void()> on_accept;
  // Called on the event loop's thread before each "accept" and "epoll_ctl" of a listener, with
  // that call's name (tests): a non-zero errno fails the call as the system would.
  std::function<int(std::string_view call)> listener_fault;
};

// `yaml` and `uam` may be null. `challenge` defaults to the process-wide challenge component.
std::unique_ptr<Server> NewServer(const Config& config, std::shared_ptr<verdict::Service> verdict,
                                  std::shared_ptr<modsecurity::RulesChecker> rules,
                                  std::shared_ptr<yamlrules::Engine> yaml,
                                  std::shared_ptr<l7prot::Limiter> limiter,
                                  std::shared_ptr<uam::Server> uam,
                                  std::shared_ptr<splash::Component> challenge = nullptr,
                                  const Tuning& tuning = {});

// Starts the sampling of connection errors in the log afresh (tests).
void ResetLogSamplingForTest();

// "{SocketPath:... SkipUnknownPorts:true}", the form of the start-up DEBUG line.
std::string ConfigString(const Config& config);

}  // namespace vigil::server
