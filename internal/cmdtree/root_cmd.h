#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/clirpc/cmd_server.h"
#include "internal/cmdtree/command.h"
#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rule_set_state.h"
#include "internal/supervisor/supervisor.h"

// The control socket's vocabulary: the root command "kelvara-qxctl" and the service commands
// (loglevel, purge, status, reload, reopen-logs, module-loading, filters).
namespace vigil::cmdtree {

// Builds a fresh tree over the process-wide services; nothing else is captured, so flags parsed
// for one request never reach the next. `reload`, when given, is what the `reload` command runs
// instead of `trigger`: it waits for the reload and reports its warnings and failure.
std::unique_ptr<Command> BuildRootCmd(std::shared_ptr<supervisor::Supervisor> supervisor,
                                      std::function<void()> trigger,
                                      std::shared_ptr<l7prot::Manager> manager,
                                      clirpc::ReloadFunc reload = {});

// Runs a tree on the arguments and turns it into the control socket's reply: exit code 1 when
// the command failed or the command that ran is a group (it printed its help).
clirpc::CmdResult RunTree(Command& root, const std::vector<std::string>& args);

// The function the control socket server calls per request: a fresh tree, run once.
clirpc::NewRootFunc NewRoot(std::shared_ptr<supervisor::Supervisor> supervisor,
                            std::function<void()> trigger, std::shared_ptr<l7prot::Manager> manager,
                            clirpc::ReloadFunc reload = {});

// JSON forms of the records the commands print, members in their declared order; the rule
// engine's state follows when given.
std::string StatusJson(const supervisor::StatusInfo& info,
                       const modsecurity::RuleSetStatus* rules = nullptr);

}  // namespace vigil::cmdtree
