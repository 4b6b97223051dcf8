/*
 * Builds the control program's command tree and turns a command line into output text, error text
 * and an exit code. NewRoot returns a function that, for each request, has BuildRootCmd assemble a
 * new tree and RunTree execute it. The commands hold no state of their own: they call the
 * supervisor, the logging functions or the callbacks they were given, append to the output buffers
 * and return a status. RunTree collects those buffers after execution and derives the exit code.
 * StatusJson is kept apart from its command, so the report can be built from plain values.
 */
#include "internal/cmdtree/root_cmd.h"

#include <nlohmann/json.hpp>

#include "internal/clirpc/json_out.h"
#include "internal/cmdtree/l7prot_cmd.h"
#include "internal/cmdtree/table.h"
#include "internal/cmdtree/uam_cmd.h"
#include "internal/logging/logging.h"
#include "internal/modsecurity/rule_set_state.h"
#include "internal/paths/paths.h"
#include "pkg/base/text.h"
#include "pkg/sqlite/sqlite.h"

namespace vigil::cmdtree {

namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// A group prints its help and succeeds; the control socket still answers 1 for it.
Status GroupHelp(Command& cmd, const Args&) {
  cmd.Out() += cmd.HelpText();
  return {};
}

std::unique_ptr<Command> LogLevelCmd() {
  auto cmd = std::make_unique<Command>(
      "loglevel [level]",
      fmt::format("Get or set current logging level (allowed: {})", logging::LogLevelNames()));
  // At most one argument gets through, so the handler has two cases to tell apart: none prints the
  // level, one sets it.
  cmd->args = MaximumNArgs(1);
  cmd->run = [](Command& c, const Args& args) -> Status {
    if (args.empty()) {
      c.Out() += base::AsciiLower(logging::LevelName(logging::LogGetLevel())) + "\n";
      return {};
    }
    // Level names only, in any case; the error names the argument as given.
    return logging::LogSetLevel(args[0]);
  };
  return cmd;
}

std::unique_ptr<Command> PurgeCmd(std::shared_ptr<supervisor::Supervisor> sup) {
  auto cmd = std::make_unique<Command>("purge", "Purge all the generated configs");
  cmd->args = NoArgs();
  // The lambda copies the shared pointer, so the supervisor stays alive as long as the command
  // does. The same holds for the other commands that capture it.
  cmd->run = [sup](Command&, const Args&) { return sup->Purge(); };
  return cmd;
}

std::unique_ptr<Command> StatusCmd(std::shared_ptr<supervisor::Supervisor> sup) {
  auto cmd = std::make_unique<Command>("status", "Show current runtime status");
  cmd->args = NoArgs();
  cmd->run = [sup](Command& c, const Args&) -> Status {
    auto info = sup->GetStatus();
    // Without a status nothing is printed to the output; the supervisor's error becomes the
    // command's error.
    if (!info) return Fail(info.error());
    // The rule set state is process-wide and does not come from the supervisor. It is kept in a
    // local because StatusJson takes a pointer, which has to stay valid during the call.
    const auto rules = modsecurity::ProcessRuleSetState().Get();
    c.Out() += StatusJson(*info, &rules) + "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> ReloadCmd(std::function<void()> trigger, clirpc::ReloadFunc reload) {
  auto cmd = std::make_unique<Command>("reload", "Reload configuration");
  cmd->args = NoArgs();
  cmd->run = [trigger, reload](Command& c, const Args&) -> Status {
    logging::LogDebug("Reload requested via CLI.");
    // Without a reload function the command can just signal: it returns success at once, and a
    // configuration that fails to load later is not reported here.
    if (!reload) {
      trigger();
      return {};
    }
    // The reload runs in the main loop: the operator who asked for it learns whether it took
    // effect (a configuration that does not load, a rule set that does not build) and what in
    // the configuration was ignored.
    std::vector<std::string> warnings;
    Status st = reload(warnings);
    // Warnings are written before the status is returned, so they appear for a failed reload as
    // well. They go to the error text and do not change the exit code: a reload with two warnings
    // and a good status still exits with 0.
    for (const auto& w : warnings) c.Err() += "WARNING: " + w + "\n";
    return st;
  };
  return cmd;
}

std::unique_ptr<Command> ReopenLogsCmd() {
  auto cmd = std::make_unique<Command>("reopen-logs", "Reopen log files after rotation");
  cmd->args = NoArgs();
  cmd->run = [](Command&, const Args&) { return logging::LogReopenFiles(); };
  return cmd;
}

// Groups one command that reads the setting and two that change it. The bare group prints its
// help.
std::unique_ptr<Command> ModuleLoadingCmd(std::shared_ptr<supervisor::Supervisor> sup,
                                          std::function<void()> trigger) {
  auto group = std::make_unique<Command>("module-loading", "Manage dynamic modules loading");
  group->args = NoArgs();
  group->run = GroupHelp;

  auto status = std::make_unique<Command>("status", "Show dynamic modules status");
  status->args = NoArgs();
  status->run = [sup](Command& c, const Args&) -> Status {
    auto text = sup->ModuleLoadingStatus();
    if (!text) return Fail(text.error());
    c.Out() += *text + "\n";
    return {};
  };
  group->AddCommand(std::move(status));

  // One body serves both subcommands, with the word doubling as command name and as the value
  // handed to the supervisor.
  for (const char* value : {"enable", "disable"}) {
    // An owned string, captured by value, so each handler keeps its own word after the loop has
    // moved on.
    const std::string v = value;
    auto set = std::make_unique<Command>(
        v, v == "enable" ? "Enable dynamic modules loading" : "Disable dynamic modules loading");
    set->args = NoArgs();
    set->run = [sup, trigger, v](Command&, const Args&) -> Status {
      // The trigger fires only after the new value was accepted; if setting it fails, the error is
      // returned and no reload is asked for.
      if (auto st = sup->ModuleLoadingSet(v); !st) return st;
      trigger();
      return {};
    };
    group->AddCommand(std::move(set));
  }
  return group;
}

// Lists a fixed set of filters and marks which can work now, as a table or, with `--json`, as
// JSON. Both forms are made from the same rows, so a new filter is added in one place.
std::unique_ptr<Command> FiltersCmd(std::shared_ptr<supervisor::Supervisor> sup) {
  auto cmd = std::make_unique<Command>(
      "filters", "Show which EdgeVeil filters/checks are available on this installation");
  cmd->args = NoArgs();
  cmd->AddBoolFlag("json", "Output raw JSON instead of a table");
  cmd->run = [sup](Command& c, const Args&) -> Status {
    auto info = sup->GetStatus();
    if (!info) return Fail(info.error());
    struct Row {
      const char* name;
      bool available;
      const char* description;
    };
    const bool loaded = info->module.loaded;
    // The address lookup is listed as available in any case, while the other two depend on the
    // module: with the module not loaded the table shows yes, no, no.
    const Row rows[] = {{"verdict", true, "IPSET lookup"},
                        {"uam", loaded, "Under Attack Mode"},
                        {"l7prot", loaded, "L7 rate limiter"}};
    if (c.BoolFlag("json")) {
      Json list = Json::array();
      for (const auto& r : rows) {
        list.push_back(
            Json{{"name", r.name}, {"available", r.available}, {"description", r.description}});
      }
      // The array is wrapped in an object under "filters", so the top level of the output is an
      // object.
      c.Out() += clirpc::EncodeJsonIndent(Json{{"filters", list}}) + "\n";
      return {};
    }
    // The header is an ordinary first row, so it is passed to AlignedTable together with the data.
    std::vector<std::vector<std::string>> table = {{"FILTER", "AVAILABLE", "DESCRIPTION"}};
    for (const auto& r : rows) table.push_back({r.name, r.available ? "yes" : "no", r.description});
    c.Out() += AlignedTable(table);
    return {};
  };
  return cmd;
}

}  // namespace

// A null `rules` leaves the "rule_engine" section out; the other sections do not depend on it. The
// text has no newline added here, so StatusCmd appends one.
std::string StatusJson(const supervisor::StatusInfo& s, const modsecurity::RuleSetStatus* rules) {
  // Started as an object on purpose: with no units it prints as {} and not as null, which is what
  // a default-made value would give.
  Json units = Json::object();
  for (const auto& [name, u] : s.units) {  // std::map: keys already sorted
    units[name] = Json{{"active", u.active}, {"expected", u.expected}};
  }
  const auto& p = s.platform;
  // The JSON type keeps insertion order, so the sections are printed in the order written here. A
  // braced list becomes an object when each of its elements is a pair starting with a string; an
  // entry that breaks this pattern would turn its whole section into an array.
  Json j = {
      {"config",
       {{"edgeveil_enabled", s.config.edgeveil_enabled},
        {"edgeveil_mode", s.config.edgeveil_mode}}},
      {"platform",
       {{"modularity_mode", p.modularity_mode},
        {"should_proxy_be_running", p.should_proxy_be_running},
        {"is_cpanel", p.is_cpanel},
        {"is_pxs_enabled", p.is_pxs_enabled},
        {"is_pxs_being_enabled", p.is_pxs_being_enabled},
        {"is_cw", p.is_cw},
        {"is_force_tessark", p.is_force_tessark},
        {"is_tessark4cpanel", p.is_tessark4cpanel},
        {"is_cw_hybrid", p.is_cw_hybrid},
        {"is_redhat", p.is_redhat},
        {"has_apache", p.has_apache},
        {"module_load_enabled", p.module_load_enabled},
        {"modules_supported", p.modules_supported},
        {"active_engine", p.active_engine}}},
      {"units", units},
      {"module",
       {{"loaded", s.module.loaded},
        {"module_path", s.module.module_path},
        {"configs", Json(s.module.configs)}}},
      {"daemon", {{"log_level", s.daemon.log_level}, {"version", s.daemon.version}}},
  };
  // A store found damaged at start runs afresh: which one, and where its old file went.
  if (const auto aside = sqlite::SetAsideFiles(); !aside.empty()) {
    // The key is added only when at least one file was set aside, so readers have to accept that
    // "damaged_stores" may be missing.
    Json list = Json::array();
    for (const auto& f : aside) {
      list.push_back(Json{{"path", f.path}, {"moved_to", f.moved_to}, {"cause", f.cause}});
    }
    j["damaged_stores"] = std::move(list);
  }
  if (rules) {
    j["rule_engine"] = {{"state", rules->state},
                        {"rules_loaded", rules->rules_loaded},
                        {"last_error", rules->last_error}};
  }
  return clirpc::EncodeJsonIndent(j);
}

// Builds a complete tree that the caller owns. Supervisor and manager are shared with the
// commands, not copied.
std::unique_ptr<Command> BuildRootCmd(std::shared_ptr<supervisor::Supervisor> supervisor,
                                      std::function<void()> trigger,
                                      std::shared_ptr<l7prot::Manager> manager,
                                      clirpc::ReloadFunc reload) {
  auto root = std::make_unique<Command>("kelvara-qxctl", "Control interface for kelvara-vigild");
  root->AddCommand(LogLevelCmd());
  root->AddCommand(PurgeCmd(supervisor));
  root->AddCommand(StatusCmd(supervisor));
  // `trigger` is passed as a copy because the module-loading group needs it again below, while
  // `reload` has its last use here and is moved.
  root->AddCommand(ReloadCmd(trigger, std::move(reload)));
  root->AddCommand(ReopenLogsCmd());
  root->AddCommand(ModuleLoadingCmd(supervisor, trigger));
  root->AddCommand(FiltersCmd(supervisor));
  // With no manager the `l7prot` group is not part of the tree at all, so its handlers never meet
  // a null manager from here.
  if (manager) root->AddCommand(L7ProtCmd(manager));
  root->AddCommand(UamCmd(paths::Fixed(paths::kUamSocket)));
  root->AddHelpCommand();
  return root;
}

// Works on a tree that has not run yet, since the result takes whatever the root's buffers hold at
// the end.
clirpc::CmdResult RunTree(Command& root, const std::vector<std::string>& args) {
  const auto ex = root.Execute(args);
  clirpc::CmdResult r;
  // The buffers are moved out, so the root should not be used for another run afterwards.
  r.stdout_text = std::move(root.Out());
  r.stderr_text = std::move(root.Err());
  // Exit code 1 covers a failed status and also a command that has subcommands: a bare
  // `module-loading` prints its help successfully yet exits with 1, while `module-loading status`
  // exits with 0 when it succeeds. After a failure the command pointer is not looked at.
  r.exit_code = (!ex.status || ex.command->HasSubCommands()) ? 1 : 0;
  return r;
}

clirpc::NewRootFunc NewRoot(std::shared_ptr<supervisor::Supervisor> supervisor,
                            std::function<void()> trigger, std::shared_ptr<l7prot::Manager> manager,
                            clirpc::ReloadFunc reload) {
  // Captures by value, so the returned function can outlive this call. Building the tree inside it
  // gives each request empty buffers and unset flags; the supervisor, manager and callbacks are
  // shared by all requests.
  return [supervisor, trigger, manager, reload](const std::vector<std::string>& args) {
    auto root = BuildRootCmd(supervisor, trigger, manager, reload);
    return RunTree(*root, args);
  };
}

}  // namespace vigil::cmdtree
