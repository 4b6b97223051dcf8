/*
 * Builds the `uam` command group, whose commands turn arguments into calls on one shared API
 * client and print the answers. A command checks what it can by itself, such as ids, toggles and
 * the payload's JSON type, then calls the service and hands an error back as its Status. Results
 * leave either as JSON or as an aligned table, both through the capped writers. Text stored in
 * rules passes through Cell before it enters a table. The builder functions set the commands up;
 * requests are made when a command's run function is called.
 */
#include "internal/cmdtree/uam_cmd.h"

#include <nlohmann/json.hpp>

#include "internal/clirpc/cmd_server.h"
#include "internal/clirpc/json_out.h"
#include "internal/clirpc/terminal.h"
#include "internal/cmdtree/table.h"
#include "internal/uam/codec.h"
#include "internal/uamclient/uamclient.h"
#include "pkg/base/text.h"

namespace vigil::cmdtree {

namespace {

using Args = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using ClientPtr = std::shared_ptr<const uamclient::Client>;

// Returns success although the reply ends with exit code 1: RunTree adds that for a group.
Status GroupHelp(Command& cmd, const Args&) {
  cmd.Out() += cmd.HelpText();
  return {};
}

void PrintJSON(Command& c, const Json& v) { clirpc::WriteCappedJson(c.Out(), v); }

// Rule fields come from hosting users: shown with their control characters escaped.
std::string Cell(std::string_view text) { return clirpc::EscapeControls(text); }

// An answer without the flag prints null, which keeps "not given" apart from false.
Json OptionalBool(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }

// The payload must be a JSON object (or null); its bytes go on unchanged.
Status JsonObjectArg(const std::string& arg) {
  // Parsed just to check the type; the callers send the original text, so nothing is lost or
  // reordered by a round trip.
  auto doc = uam::ParseJson(arg);
  if (!doc) return std::unexpected(Error::Wrap("payload must be a JSON object", doc.error()));
  // null passes here and is left to the service to judge: `add null` comes back with the service's
  // own validation error.
  if (doc->is_object() || doc->is_null()) return {};
  const char* kind = doc->is_array()     ? "array"
                     : doc->is_string()  ? "string"
                     : doc->is_boolean() ? "bool"
                                         : "number";
  return std::unexpected(
      Error::Wrap("payload must be a JSON object",
                  Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                    "map[string]json.RawMessage",
                                    kind))));
}

// Zero is refused along with negative numbers, because 0 stands for "no rule id" in the client
// calls below.
Result<int64_t> ParseRuleIDArg(const std::string& arg) {
  auto v = base::ParseInt(arg, 10, 64);
  if (!v || *v <= 0) {
    return Failf("id must be a positive integer, got {}", base::GoQuote(arg));
  }
  return *v;
}

// Exact match: "Enable" or "on" is an error, so a near miss cannot switch anything.
Result<bool> ParseToggle(const std::string& arg) {
  if (arg == "enable") return true;
  if (arg == "disable") return false;
  return Failf("expected \"enable\" or \"disable\", got {}", base::GoQuote(arg));
}

Json RulesJson(const std::vector<uam::Rule>& rules) {
  // Starts as an array so that an empty result prints as [] and not as null.
  Json list = Json::array();
  for (const auto& r : rules) list.push_back(uam::RuleToJson(r));
  return list;
}

std::unique_ptr<Command> ListCmd(ClientPtr client) {
  auto cmd = std::make_unique<Command>("list", "List UAM rules");
  cmd->args = NoArgs();
  cmd->AddStringFlag("owner", "", "Filter by rule owner");
  cmd->AddStringFlag("domain", "", "Filter by exact domain");
  cmd->AddBoolFlag("json", "Output raw JSON instead of a table");
  // The client is captured by value as a shared pointer, so it lives as long as a command that
  // uses it.
  cmd->run = [client](Command& c, const Args&) -> Status {
    // The trailing 0 means no filter by id; flags left out arrive as empty strings and filter
    // nothing either.
    auto rules = client->ListRules(c.StringFlag("owner"), c.StringFlag("domain"), 0);
    if (!rules) return std::unexpected(rules.error());
    if (c.BoolFlag("json")) {
      PrintJSON(c, RulesJson(*rules));
      return {};
    }
    std::vector<std::vector<std::string>> table = {
        {"ID", "OWNER", "ACTIVE", "DOMAIN", "COOKIE_TTL", "LABEL"}};
    for (const auto& r : *rules) {
      // Owner, domain, TTL and label are stored text, and a raw newline in one would start a false
      // row; the id and the flag are formatted here and need no escaping.
      table.push_back({std::to_string(r.ID), Cell(r.Owner), r.Active ? "true" : "false",
                       Cell(r.Domain), Cell(r.CookieTtl), Cell(r.Label)});
    }
    // The limit stops the rendering soon after the cap, and WriteCapped then does the cutting.
    clirpc::WriteCapped(c.Out(), AlignedTable(table, clirpc::kMaxOutput));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> AddCmd(ClientPtr client) {
  auto cmd = std::make_unique<Command>(
      "add <payload>", "Create a UAM rule from a JSON payload",
      "Create a UAM rule from a JSON payload: an object of rule fields.\n\n"
      "Example:\n"
      "  uam add '{\"domain\":\"example.com\",\"cookie_ttl\":\"1h\",\"label\":\"BF\"}'");
  cmd->args = ExactArgs(1);
  cmd->run = [client](Command& c, const Args& args) -> Status {
    if (auto st = JsonObjectArg(args[0]); !st) return st;
    auto rule = client->CreateRule(args[0]);
    if (!rule) return std::unexpected(rule.error());
    PrintJSON(c, uam::RuleToJson(*rule));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> EditCmd(ClientPtr client) {
  auto cmd = std::make_unique<Command>(
      "edit <id> <payload>", "Edit a UAM rule from a JSON payload",
      "Edit a UAM rule from a JSON payload: an object of the fields to change.\n\n"
      "Example:\n"
      "  uam edit 3 '{\"cookie_ttl\":\"2h\",\"active\":false}'\n\n"
      "The payload {\"paths\":null} clears the paths, so that the rule covers every path.");
  cmd->args = ExactArgs(2);
  cmd->run = [client](Command& c, const Args& args) -> Status {
    auto id = ParseRuleIDArg(args[0]);
    // The id is checked before the payload, so `edit 0 [1]` complains about the id.
    if (!id) return std::unexpected(id.error());
    if (auto st = JsonObjectArg(args[1]); !st) return st;
    auto rule = client->UpdateRule(*id, args[1]);
    if (!rule) return std::unexpected(rule.error());
    PrintJSON(c, uam::RuleToJson(*rule));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> DeleteCmd(ClientPtr client) {
  auto cmd = std::make_unique<Command>("delete <id>", "Delete a UAM rule (idempotent)");
  cmd->args = ExactArgs(1);
  cmd->run = [client](Command&, const Args& args) -> Status {
    auto id = ParseRuleIDArg(args[0]);
    if (!id) return std::unexpected(id.error());
    // The Status goes straight back and success prints nothing; deleting an id that is already
    // gone succeeds too.
    return client->DeleteRule(*id);
  };
  return cmd;
}

std::unique_ptr<Command> CountersCmd(ClientPtr client) {
  auto cmd = std::make_unique<Command>(
      "counters [domain|rule-id]", "Show UAM rules with their challenge counters",
      "Show UAM rules with the number of challenges they showed in a time window.\n\n"
      "The optional argument filters the result and is detected automatically: a positive\n"
      "integer is a rule id, anything else an exact domain.");
  cmd->args = MaximumNArgs(1);
  cmd->AddStringFlag("owner", "", "Filter by rule owner");
  cmd->AddStringFlag("since", "today", "Time window: today, 1h, 4h, 24h, 4d, 7d");
  cmd->run = [client](Command& c, const Args& args) -> Status {
    std::string domain;
    int64_t id = 0;
    if (!args.empty()) {
      // A failed parse is no error here but picks the other filter: "12" becomes id 12,
      // "example.com" a domain, and so do "0" and "-3". At most one of id and domain is set.
      if (auto parsed = ParseRuleIDArg(args[0])) {
        id = *parsed;
      } else {
        domain = args[0];
      }
    }
    // The window is passed on as typed; the service refuses values it does not know, such as 2h.
    auto counters = client->Counters(c.StringFlag("owner"), domain, id, c.StringFlag("since"));
    if (!counters) return std::unexpected(counters.error());
    std::vector<std::vector<std::string>> table = {{"ID", "ACTIVE", "DOMAIN", "HITS", "LABEL"}};
    for (const auto& k : *counters) {
      table.push_back({std::to_string(k.ID), k.Active ? "true" : "false", Cell(k.Domain),
                       std::to_string(k.Hits), Cell(k.Label)});
    }
    clirpc::WriteCapped(c.Out(), AlignedTable(table, clirpc::kMaxOutput));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> TestCmd(ClientPtr client) {
  auto cmd = std::make_unique<Command>(
      "test <url>", "Check whether a URL matches a UAM rule",
      "Check whether a URL matches an active UAM rule, with the same matching as live\n"
      "traffic. The URL may omit the scheme; the host is required; the query string counts,\n"
      "only the fragment is dropped. Prints the matched rule as JSON, or \"No matching rule\".");
  cmd->args = ExactArgs(1);
  cmd->run = [client](Command& c, const Args& args) -> Status {
    auto id = client->Test(args[0]);
    if (!id) return std::unexpected(id.error());
    // Id 0 is the answer for no match. That is a normal result, so the command still succeeds.
    if (*id == 0) {
      clirpc::WriteCapped(c.Out(), "No matching rule\n");
      return {};
    }
    // Test yields just the id, so the rule itself takes a second request. If it was deleted in
    // between, the list is empty and nothing is printed.
    auto rules = client->ListRules("", "", *id);
    if (!rules) return std::unexpected(rules.error());
    if (!rules->empty()) PrintJSON(c, RulesJson(*rules));
    return {};
  };
  return cmd;
}

// A flag command: without an argument `get`, with "enable" or "disable" `set`; prints the flag
// as the service answered it under `key`.
template <class Get, class Set>
std::unique_ptr<Command> FlagCmd(std::string use, std::string short_help, std::string key, Get get,
                                 Set set) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_help));
  cmd->args = MaximumNArgs(1);
  cmd->run = [key, get, set](Command& c, const Args& args) -> Status {
    Result<std::optional<bool>> flag;
    if (!args.empty()) {
      auto on = ParseToggle(args[0]);
      if (!on) return std::unexpected(on.error());
      flag = set(*on);
    } else {
      flag = get();
    }
    if (!flag) return std::unexpected(flag.error());
    // The nested braces make an object with one member, for example {"enabled": true}.
    PrintJSON(c, Json{{key, OptionalBool(*flag)}});
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> SettingsCmd(ClientPtr client) {
  auto group = std::make_unique<Command>("settings", "Show or change UAM settings");
  group->args = NoArgs();
  group->run = GroupHelp;
  // This adapter and the next reduce the client's different answer types to the optional flag that
  // FlagCmd prints, and pass errors through.
  auto enabled = [](const Result<uam::Settings>& s) -> Result<std::optional<bool>> {
    if (!s) return std::unexpected(s.error());
    return s->Enabled;
  };
  auto allowed = [](const Result<uam::Visibility>& v) -> Result<std::optional<bool>> {
    if (!v) return std::unexpected(v.error());
    return v->AllowedForUsers;
  };
  // The lambdas hold copies of the client pointer and the adapter, since they run after this
  // function has returned.
  group->AddCommand(FlagCmd(
      "service [enable|disable]", "Show or set the UAM service enabled flag", "enabled",
      [client, enabled] { return enabled(client->Settings()); },
      [client, enabled](bool on) { return enabled(client->SetSettings(on)); }));
  group->AddCommand(FlagCmd(
      "visibility [enable|disable]",
      "Show or set whether UAM is visible to unprivileged users in the Web UI", "allowed_for_users",
      [client, allowed] { return allowed(client->Visibility()); },
      [client, allowed](bool on) { return allowed(client->SetVisibility(on)); }));
  return group;
}

}  // namespace

std::unique_ptr<Command> UamCmd(const std::string& socket_path) {
  // "admin" is who the requests are made as; rules added this way get it as their owner.
  auto client = std::make_shared<const uamclient::Client>(socket_path, "admin");
  auto group =
      std::make_unique<Command>("uam", "Manage Under Attack Mode (UAM) rules and service state");
  group->args = NoArgs();
  group->run = GroupHelp;
  group->AddCommand(ListCmd(client));
  group->AddCommand(AddCmd(client));
  group->AddCommand(EditCmd(client));
  group->AddCommand(DeleteCmd(client));
  group->AddCommand(CountersCmd(client));
  group->AddCommand(TestCmd(client));
  group->AddCommand(SettingsCmd(client));
  return group;
}

}  // namespace vigil::cmdtree
