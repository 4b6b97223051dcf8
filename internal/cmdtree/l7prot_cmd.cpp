/*
 * Builds the `l7prot` command group, through which an operator lists, changes and tries out
 * rate-limit rules, their defaults and the service switch. L7ProtCmd hands each subcommand a
 * shared pointer to one Manager, which the action captures and calls. An action first checks that
 * the service is enabled (`service` itself does not), then validates any arguments, asks the
 * manager and prints what there is to show through the output cap, as JSON, a table or a note.
 * Errors are returned and left to Command::Execute to print.
 */
#include "internal/cmdtree/l7prot_cmd.h"

#include <nlohmann/json.hpp>

#include "internal/clirpc/cmd_server.h"
#include "internal/clirpc/json_out.h"
#include "internal/clirpc/terminal.h"
#include "internal/cmdtree/table.h"
#include "internal/l7prot/values.h"
#include "internal/msgmodsec/message.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::cmdtree {

namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;
using l7prot::Manager;

// An absent list becomes null and an empty one [], so the two stay distinct in the output.
Json ListJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return Json(*list);
}

// The JSON form shared by list, add, edit, test and L7RuleJson. Limit, timeframe and action appear
// as the rule holds them, so an empty string here means that the default applies; RuleTable is
// where defaults are filled in.
Json RuleObject(const l7prot::Rule& r) {
  Json j{{"id", r.ID},
         {"active", r.Active},
         {"label", r.Label},
         {"limit", r.Limit},
         {"timeframe", r.Timeframe},
         {"action", r.Action},
         {"ips", ListJson(r.IPs)},
         {"domains", ListJson(r.Domains)}};
  if (!r.LoadError.empty()) j["error"] = r.LoadError;  // a stored row that cannot be read whole
  return j;
}

void PrintJson(Command& c, const Json& j) { clirpc::WriteCappedJson(c.Out(), j); }

// Two different failures come out of this: the switch could not be read, or it is off. `service`
// must not call it, or a disabled service could not be enabled again from here.
Status RequireEnabled(Manager& m) {
  auto on = m.ServiceEnabled();
  if (!on) return Fail(on.error());
  if (!*on) {
    return Fail(
        "service_disabled: L7 rate limiting is disabled on this server; enable it with `l7prot "
        "service enable`");
  }
  return {};
}

// The argument must be a JSON object (or null); it is passed on as written.
Status JsonObjectArg(std::string_view arg) {
  auto j = gojson::ParseWhole(arg);
  if (!j) return Fail("payload must be a JSON object: invalid JSON");
  if (j->is_object() || j->is_null()) return {};
  return Failf("payload must be a JSON object: cannot read a JSON {} as an object",
               gojson::TypeName(*j));
}

vigil::Result<int64_t> ParseRuleIdArg(std::string_view arg) {
  // Zero is refused along with negative numbers: TestCmd reads rule id 0 as "no rule". A word such
  // as "-5" gets this far because the flag parser takes a dash before a digit as an argument.
  auto id = base::ParseInt(arg, 10, 64);
  if (!id || *id <= 0) return Failf("id must be a positive integer, got {}", base::GoQuote(arg));
  return *id;
}

vigil::Result<bool> ParseToggle(std::string_view arg) {
  if (arg == "enable") return true;
  if (arg == "disable") return false;
  return Failf("expected \"enable\" or \"disable\", got {}", base::GoQuote(arg));
}

// The items of a list, one per line of the cell.
std::string Join(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (const auto& s : *list) {
    if (!out.empty()) out += '\n';
    out += Cell(s);
  }
  return out;
}

// Shows each rule with the values that would apply to it: an empty limit, timeframe or action is
// filled from the defaults and marked "(default)" on a second line of its cell. The order of the
// cells in a row must match the heading row.
std::string RuleTable(const std::vector<l7prot::Rule>& rules, const l7prot::DefaultsSettings& d) {
  std::vector<std::vector<std::string>> rows = {
      {"ID", "Active", "Rate", "Action", "IPs", "Domains", "Label"}};
  for (const auto& r : rules) {
    const std::string& limit = r.Limit.empty() ? d.Limit : r.Limit;
    const std::string& timeframe = r.Timeframe.empty() ? d.Timeframe : r.Timeframe;
    std::string rate = Cell(limit) + " per " + Cell(timeframe);
    // One mark covers both halves of the rate: limit "60" with an empty timeframe and a default of
    // "1m" reads "60 per 1m" with "(default)" below.
    bool inherited = r.Limit.empty() || r.Timeframe.empty();
    // A limit of 0 trips on every request, so the time frame means nothing and is left out; then
    // only an inherited limit earns the mark. A limit that does not parse keeps the plain "per"
    // form.
    if (auto n = l7prot::ParseLimit(limit); n && *n == 0) {
      rate = "always";
      inherited = r.Limit.empty();
    }
    if (inherited) rate += "\n(default)";
    std::string action = r.Action.empty() ? Cell(d.Action) + "\n(default)" : Cell(r.Action);
    rows.push_back({std::to_string(r.ID), r.Active ? "true" : "false", std::move(rate),
                    std::move(action), Join(r.IPs), Join(r.Domains), Cell(r.Label)});
  }
  return BoxedTable(rows, {true}, clirpc::kMaxOutput);
}

std::unique_ptr<Command> ListCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>("list", "List rules in evaluation order (first match wins)");
  cmd->args = NoArgs();
  cmd->AddBoolFlag("json", "output rules as JSON");
  cmd->run = [m](Command& c, const Args&) -> Status {
    if (auto st = RequireEnabled(*m); !st) return st;
    auto rules = m->ListRules();
    if (!rules) return Fail(rules.error());
    if (c.BoolFlag("json")) {
      // Has to start as an array: a default Json is null, and with no rules the output would be
      // null instead of [].
      Json list = Json::array();
      for (const auto& r : *rules) list.push_back(RuleObject(r));
      PrintJson(c, list);
      return {};
    }
    // Read for the table alone; the JSON form shows the stored fields and needs no defaults.
    auto d = m->Defaults();
    if (!d) return Fail(d.error());
    clirpc::WriteCapped(c.Out(), RuleTable(*rules, *d) + "\n");
    return {};
  };
  return cmd;
}

// In these raw strings quotes and backslashes stand as they are, but a closing parenthesis
// directly followed by a double quote ends the text, so the help must not contain that pair.
// Trailing line feeds do not matter, as HelpText strips them.
constexpr const char* kAddHelp =
    R"(Add a rate-limit rule. The payload is a JSON object; at least one of "ips" and
"domains" is required, every other field is optional. An omitted or empty
"limit", "timeframe" or "action" inherits the value of the defaults when
requests are matched.

Fields:
  label      free text
  limit      requests allowed per time frame: "60", "10k", "1m" (a million);
             "0" trips on every request
  timeframe  a duration with unit suffixes from 10s to 12h, such as "30s"; it is
             also the lifetime of the challenge clearance cookie
  action     continue, allow, deny or splash
  ips        array of addresses and networks ("10.0.0.0/24", "2001:db8::1")
  domains    array of host patterns: an exact host name, "*." or "." followed by
             a host name (hosts below it; "." also the name itself), or "*" alone

For "ips" and "domains", null, an empty array and an omitted key all mean no
constraint of that kind, but the rule as a whole must keep at least one of the
two lists non-empty.

Example:
  l7prot add '{"label":"api burst","limit":"60","timeframe":"30s","action":"deny","ips":["10.0.0.0/24"],"domains":["*.example.com"]}')";

constexpr const char* kEditHelp =
    R"(Edit a rule by id. Only the fields present in the payload change. Setting
"limit", "timeframe" or "action" to "" makes the field inherit the defaults
again. "ips" and "domains" replace the stored list as a whole (null clears
one), but a rule must keep at least one of the two. "active" (true or false)
switches whether the rule takes part in matching. Counters are not reset by an
edit.

Example:
  l7prot edit 3 '{"limit":"120","active":true}')";

constexpr const char* kTestHelp =
    R"(Check what the L7 gate would decide for traffic from the given source to the
given URL, through the same evaluation as live traffic but without counting.

Both arguments are required. The first is the traffic source: an IPv4 or IPv6
address, or a network, which is probed by its address. The second carries the
target domain; the scheme may be omitted, and the path and query are ignored
because rules match on the source address and the host only. Prints the matched
rule as JSON, or a note that the defaults apply. Fails while the service is
disabled.

Examples:
  l7prot test 203.0.113.7 example.com
  l7prot test 10.0.0.0/24 'https://shop.example.com/cart?item=1')";

constexpr const char* kDefaultsHelp =
    R"(Without an argument, print the current defaults. With a JSON argument, replace
them as a whole: all four fields are required ("limit", "timeframe", "action",
"log_events"). With "log_events" true, exceeded limits are written to the access
log (vigild-access.log); with false, to the debug log. The defaults apply to
every request that no rule matches and to rule fields left empty; changes take
effect immediately.

Example:
  l7prot defaults '{"limit":"300","timeframe":"1m","action":"splash","log_events":true}')";

std::unique_ptr<Command> AddCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>(
      "add <payload-json>", "Add a rule (created active; appended last in evaluation order)",
      kAddHelp);
  cmd->args = ExactArgs(1);
  cmd->run = [m](Command& c, const Args& args) -> Status {
    if (auto st = RequireEnabled(*m); !st) return st;
    // Looks at the outer shape only; the manager gets the text itself, and its error becomes the
    // command's.
    if (auto st = JsonObjectArg(args[0]); !st) return st;
    auto r = m->CreateRule(args[0]);
    if (!r) return Fail(r.error());
    PrintJson(c, RuleObject(*r));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> EditCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>("edit <id> <payload-json>",
                                       "Edit a rule by id (partial update)", kEditHelp);
  cmd->args = ExactArgs(2);
  cmd->run = [m](Command& c, const Args& args) -> Status {
    if (auto st = RequireEnabled(*m); !st) return st;
    auto id = ParseRuleIdArg(args[0]);
    if (!id) return Fail(id.error());
    if (auto st = JsonObjectArg(args[1]); !st) return st;
    // The payload goes on as text, which keeps an omitted field distinct from one set to "" or
    // null; kEditHelp gives these different meanings.
    auto r = m->UpdateRule(*id, args[1]);
    if (!r) return Fail(r.error());
    PrintJson(c, RuleObject(*r));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> DeleteCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>("delete <id>", "Delete a rule by id (idempotent)");
  cmd->args = ExactArgs(1);
  cmd->run = [m](Command&, const Args& args) -> Status {
    if (auto st = RequireEnabled(*m); !st) return st;
    auto id = ParseRuleIdArg(args[0]);
    if (!id) return Fail(id.error());
    // Success prints nothing; the status alone is the answer.
    return m->DeleteRule(*id);
  };
  return cmd;
}

// The host a domain-or-URL argument names, read as a URL with "//" in front when it has no
// scheme.
vigil::Result<std::string> HostOfTarget(std::string_view arg) {
  const std::string_view text = base::TrimSpace(arg);
  if (text.empty()) return Fail("domain must not be empty");
  auto invalid = [&](std::string_view why) {
    return Failf("{} is not a valid domain or URL: parse {}: {}", base::GoQuote(text),
                 base::GoQuote(text), why);
  };
  std::string_view rest = text;
  if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, sep);
    // Must come before the look at scheme[0], which an empty scheme does not have: "://host" ends
    // here.
    if (scheme.empty()) return invalid("missing protocol scheme");
    const bool letter_first =
        (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    const bool valid =
        letter_first && std::all_of(scheme.begin(), scheme.end(), [](char c) {
          // The cast keeps bytes above 0x7F from reaching isalnum as negative numbers, for which
          // its behaviour is undefined.
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!valid) return invalid("first path segment in URL cannot contain colon");
    rest = text.substr(sep + 3);
  }
  std::string host;
  if (!wraps::HostnameOf(rest, host)) return invalid("invalid host or escape in URL");
  if (host.empty()) return Failf("{} must include a host", base::GoQuote(text));
  return host;
}

std::unique_ptr<Command> TestCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>(
      "test <IP> <URL>",
      "Check what the L7 gate would decide for traffic from the given source IP to the given "
      "URL",
      kTestHelp);
  cmd->args = ExactArgs(2);
  // Asks the manager with a made-up request that carries a source address and a host, then turns
  // the rule id in the result back into the full rule.
  cmd->run = [m](Command& c, const Args& args) -> Status {
    if (auto st = RequireEnabled(*m); !st) return st;
    const std::string& source = args[0];
    // Has to stay ahead of the slash branch below, which dereferences the result of ParseIPOrCIDR
    // on the strength of this check.
    if (!l7prot::IsIPOrCIDR(source)) {
      return Failf("first argument must be an IPv4/IPv6 address or network, got {}",
                   base::GoQuote(source));
    }
    std::string probe = source;
    if (const size_t slash = source.find('/'); slash != std::string::npos) {
      // The address written before the slash, host bits included, in its canonical form.
      auto addr = l7prot::ParseIPOrCIDR(source);
      probe = l7prot::FormatAddr(addr->addr);
    }
    auto host = HostOfTarget(args[1]);
    if (!host) return Fail(host.error());
    msgmodsec::RequestPhase req;
    req.real_ip = probe;
    // The request wrapper reads the host as an authority: an IPv6 literal needs its brackets.
    req.request_host = host->find(':') == std::string::npos ? *host : "[" + *host + "]";
    const wraps::WrappedRequestInfo view(req);
    const auto result = m->PeekAction(view);
    // Id 0 means that no rule matched. When GetRule's second value is false there is no rule to
    // print, and control falls through to the note about the defaults.
    if (result.RuleID != 0) {
      auto rule = m->GetRule(result.RuleID);
      if (!rule) return Fail(rule.error());
      if (rule->second) {
        PrintJson(c, RuleObject(rule->first));
        return {};
      }
    }
    clirpc::WriteCapped(c.Out(), "No matching rule, default settings will be applied\n");
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> ServiceCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>("service [enable|disable]",
                                       "Show or toggle the L7 rate limiting service");
  cmd->args = MaximumNArgs(1);
  cmd->run = [m](Command& c, const Args& args) -> Status {
    if (!args.empty()) {
      auto on = ParseToggle(args[0]);
      if (!on) return Fail(on.error());
      if (auto st = m->SetServiceEnabled(*on); !st) return st;
    }
    // Read back after a change, so the output shows the state the manager reports rather than the
    // argument.
    auto on = m->ServiceEnabled();
    if (!on) return Fail(on.error());
    PrintJson(c, Json{{"enabled", *on}});
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> DefaultsCmd(std::shared_ptr<Manager> m) {
  auto cmd = std::make_unique<Command>(
      "defaults [payload-json]", "Show or set the default rate limiting settings", kDefaultsHelp);
  cmd->args = MaximumNArgs(1);
  cmd->run = [m](Command& c, const Args& args) -> Status {
    if (auto st = RequireEnabled(*m); !st) return st;
    // Setting and showing meet in d, so both end in the same error path and print the same four
    // fields.
    vigil::Result<l7prot::DefaultsSettings> d;
    if (!args.empty()) {
      if (auto st = JsonObjectArg(args[0]); !st) return st;
      d = m->SetDefaults(args[0]);
    } else {
      d = m->Defaults();
    }
    if (!d) return Fail(d.error());
    clirpc::WriteCapped(c.Out(), L7DefaultsJson(*d) + "\n");
    return {};
  };
  return cmd;
}

}  // namespace

// The full text, uncapped and without a trailing newline, unlike what the commands print.
std::string L7RuleJson(const l7prot::Rule& r) { return clirpc::EncodeJsonIndent(RuleObject(r)); }

std::string L7DefaultsJson(const l7prot::DefaultsSettings& d) {
  return clirpc::EncodeJsonIndent(Json{{"limit", d.Limit},
                                       {"timeframe", d.Timeframe},
                                       {"action", d.Action},
                                       {"log_events", d.LogEvents}});
}

std::unique_ptr<Command> L7ProtCmd(std::shared_ptr<Manager> manager) {
  auto group = std::make_unique<Command>(
      "l7prot", "Manage L7 rate limiting (rules, defaults, service toggle)");
  // Makes `l7prot nope` fail as an unknown command; RunResolved does that by itself for the root
  // alone. With no action set, a bare `l7prot` prints the group's help.
  group->args = NoArgs();
  group->AddCommand(ListCmd(manager));
  group->AddCommand(AddCmd(manager));
  group->AddCommand(EditCmd(manager));
  group->AddCommand(DeleteCmd(manager));
  group->AddCommand(TestCmd(manager));
  group->AddCommand(ServiceCmd(manager));
  group->AddCommand(DefaultsCmd(manager));
  return group;
}

}  // namespace vigil::cmdtree
