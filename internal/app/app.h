#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/dependencies.h"
#include "internal/clirpc/cmd_server.h"
#include "internal/dos_processor/captcha_defender/captcha_defender.h"
#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rule_set_state.h"
#include "internal/supervisor/supervisor.h"
#include "pkg/base/error.h"

// The daemon's main loop: builds every service of a configuration pass, waits for a stop signal
// or a reload request, and tears the pass down under a watchdog.
namespace vigil::app {

// Builds the control socket's command runner over the process-wide services. `reload` asks for
// a reload and waits for its outcome.
using RootFactory = std::function<clirpc::NewRootFunc(
    std::shared_ptr<supervisor::Supervisor>, std::function<void()> trigger,
    std::shared_ptr<l7prot::Manager>, clirpc::ReloadFunc reload)>;

class App {
 public:
  App(std::string config_path, std::string version, std::shared_ptr<DependenciesProvider> deps,
      std::shared_ptr<captcha_defender::EventStorage> event_storage);

  // Runs passes until a stop signal (returns success) or a pass fails (returns its failure).
  Status Run(std::shared_ptr<supervisor::Supervisor> supervisor);

  void set_root_factory(RootFactory f) { root_factory_ = std::move(f); }
  // Takes what must be this daemon's alone on its configuration (the sockets it will serve). It
  // runs on the first pass once the configuration is read, before anything acts outside the
  // process (stores, servers, units); its failure ends the run.
  void set_claim(std::function<Status(const appconfig::Config&)> f) { claim_ = std::move(f); }
  // Test hooks.
  void set_watchdog_limit(std::chrono::nanoseconds limit) { watchdog_limit_ = limit; }
  void set_control_socket_path(std::string path) { control_socket_path_ = std::move(path); }
  void set_rule_set_dir(std::string dir) { rule_set_dir_ = std::move(dir); }
  // Called after each pass is serving (before waiting), with the pass number from 1.
  void set_on_serving(std::function<void(int)> f) { on_serving_ = std::move(f); }
  // Where a pass reads the state of the rule set it built (the rule checker's published state).
  void set_rule_set_status(std::function<modsecurity::RuleSetStatus()> f) {
    rule_set_status_ = std::move(f);
  }

 private:
  std::string config_path_;
  std::string version_;
  std::shared_ptr<DependenciesProvider> deps_;
  std::shared_ptr<captcha_defender::EventStorage> event_storage_;
  RootFactory root_factory_;
  std::function<Status(const appconfig::Config&)> claim_;
  std::chrono::nanoseconds watchdog_limit_ = std::chrono::seconds(15);
  std::string control_socket_path_;
  std::string rule_set_dir_;
  std::function<void(int)> on_serving_;
  std::function<modsecurity::RuleSetStatus()> rule_set_status_;
};

// Runs `teardown` in a thread of its own and waits at most `limit`. On overrun it logs the
// stacks of all threads, leaves the thread running and returns false.
bool StopWithWatchdog(std::function<void()> teardown, std::chrono::nanoseconds limit);

// Delivers a stop request as SIGINT/SIGTERM would (for tests and embedding).
void RequestStop();

}  // namespace vigil::app
