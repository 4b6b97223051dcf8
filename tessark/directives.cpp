/*
 * Applies configuration directives one at a time: RunDirective finds the handler for a name in a
 * table and calls it with the shared DirectiveOptions. Handlers parse the option text and change
 * the WAF's settings or rule set, the parser's state or the datasets, and return bad input as an
 * error Status. Order between directives matters, because the remove and update handlers work on
 * the rules present when they run, and SecIgnoreRuleCompilationErrors affects the SecRule lines
 * handled after it.
 */
#include <functional>
#include <unordered_map>

#include "pkg/base/text.h"
#include "tessark/rule.h"
#include "tessark/seclang.h"
#include "tessark/text.h"
#include "tessark/waf.h"

namespace tessark::seclang {
namespace {

using vigil::Fail;
using vigil::Failf;
using vigil::Status;
using Handler = Status (*)(DirectiveOptions&);

Status NeedOpts(const DirectiveOptions& o) {
  if (o.opts.empty()) return Fail("expected options");
  return {};
}

// Case is ignored, so "On" and "OFF" are accepted, while "1" or "true" is an error.
vigil::Result<bool> ParseBoolean(std::string_view s) {
  std::string l = ToLower(s);
  if (l == "on") return true;
  if (l == "off") return false;
  return Fail("syntax error: [on/off]");
}

vigil::Result<int64_t> Int64(std::string_view s) { return vigil::base::ParseInt(s, 10, 64); }

// File modes are read in base 8: "750" gives 488, the same value as the literal 0750.
vigil::Result<uint32_t> Octal32(std::string_view s) {
  auto v = vigil::base::ParseInt(s, 8, 32);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

// White-space separated fields (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s) {
  // The pieces are views into s and are valid only as long as its text. Quotes have no meaning
  // here, so a quoted text with a blank inside is split as well.
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !ws(s[j])) ++j;
    // After trailing white space j equals i, and no empty piece is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Strips each end on its own and removes whole runs of quotes; they needn't match, so a text with
// only an opening quote loses it too.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

Status SecRule(DirectiveOptions& o) {
  auto rule = ParseRule(o.waf, o.parser, o.raw, o.opts, true, &o.datasets);
  // ParseRule can also succeed with a null rule; st then stays a success and nothing is added.
  Status st;
  if (!rule) {
    st = std::unexpected(rule.error());
  } else if (*rule) {
    st = o.waf.rules.Add(std::move(*rule));
  }
  // st may hold a failure from ParseRule or from Add, so the switch covers both. The directive
  // then counts as successful and only a debug event tells of the error.
  if (!st && o.parser.ignore_rule_compilation_errors) {
    o.waf.logger.Debug()
        .Str("rule_id", o.opts)
        .Err(st.error())
        .Msg("Ignoring rule compilation error");
    return {};
  }
  return st;
}

Status SecAction(DirectiveOptions& o) {
  // Passes false and no datasets where SecRule passes true and its datasets. Errors are returned
  // here whatever ignore_rule_compilation_errors says.
  auto rule = ParseRule(o.waf, o.parser, o.raw, o.opts, false, nullptr);
  if (!rule) return std::unexpected(rule.error());
  if (*rule) {
    if (auto st = o.waf.rules.Add(std::move(*rule)); !st) return st;
  }
  o.waf.logger.Debug().Str("actions", o.opts).Msg("Added SecAction");
  return {};
}

// A marker is added to the rule set like a rule, but it doesn't go through ParseRule, so its id,
// phase, raw text and file position are set by hand.
Status SecMarker(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto rule = std::make_unique<Rule>();
  rule->SetID(0);
  rule->SetPhase(0);
  rule->SetSecMark(o.opts);
  rule->SetRaw(fmt::format("SecMarker {}", o.opts));
  rule->SetFileLine(o.parser.config_file, o.parser.last_line);
  if (auto st = o.waf.rules.Add(std::move(rule)); !st) return st;
  o.waf.logger.Debug().Msg("Added secmark rule");
  return {};
}

Status SecDefaultAction(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // The text is stored unparsed, so a mistake in it isn't reported by this directive. Repeated
  // directives add entries rather than replace them.
  o.parser.rule_default_actions.emplace_back(o.opts);
  o.parser.has_rule_default_actions = true;
  return {};
}

Status SecComponentSignature(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  o.waf.component_names.emplace_back(o.opts);
  return {};
}

// "a-b" or a single id; errors name the directive for negative ids.
struct IdRange {
  // Both ends are inclusive; a single id has start equal to end.
  int start, end;
};
vigil::Result<IdRange> ParseIdItem(std::string_view item, std::string_view directive) {
  // This must come before the search for a dash, which would otherwise read "-5" as a range with
  // an empty start.
  if (item.starts_with("-")) return Failf("{}: invalid negative id: {}", directive, item);
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    auto id = vigil::base::ParseInt(item, 10, 64);
    if (!id) return std::unexpected(id.error());
    return IdRange{static_cast<int>(*id), static_cast<int>(*id)};
  }
  // For "100-200" the dash is at index 3, giving 100 and 200. Equal ends such as "5-5" pass the
  // order check below.
  auto a = vigil::base::ParseInt(item.substr(0, dash), 10, 64);
  if (!a) return std::unexpected(a.error());
  auto b = vigil::base::ParseInt(item.substr(dash + 1), 10, 64);
  if (!b) return std::unexpected(b.error());
  if (*b < *a) return Failf("invalid range: {}", item);
  return IdRange{static_cast<int>(*a), static_cast<int>(*b)};
}

Status SecRuleRemoveById(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // Items take effect one after another: with "10 x 20", the deletion for 10 has been done when
  // "x" fails, and 20 isn't reached.
  for (auto item : Fields(o.opts)) {
    // The choice depends on how the item is written, not on its bounds, so "5-5" goes to
    // DeleteByRange.
    bool range = item.find('-', 1) != std::string_view::npos && !item.starts_with("-");
    auto r = ParseIdItem(item, "SecRuleRemoveById");
    if (!r) return std::unexpected(r.error());
    if (range) {
      o.waf.rules.DeleteByRange(r->start, r->end);
    } else {
      o.waf.rules.DeleteByID(r->start);
    }
  }
  return {};
}

Status SecRuleRemoveByTag(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // The whole option text, blanks included, is passed as one tag.
  o.waf.rules.DeleteByTag(o.opts);
  return {};
}

Status SecRuleRemoveByMsg(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  o.waf.rules.DeleteByMsg(o.opts);
  return {};
}

// Shared by the two update-by-id directives: the last field is the list, and the fields before it
// are ids or ranges, as in 10 20-29 "ARGS". Since fields are split at white space, the list itself
// can't contain any. apply changes one rule, and its first failure ends the directive with earlier
// changes left in place.
template <class F>
Status UpdateById(DirectiveOptions& o, std::string_view directive, std::string_view syntax,
                  F apply) {
  auto fields = Fields(o.opts);
  if (fields.size() < 2) return Fail(std::string(syntax));
  std::string_view list = TrimQuotes(fields.back());
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    std::string_view item = fields[i];
    bool range = !item.starts_with("-") && item.find('-') != std::string_view::npos;
    auto r = ParseIdItem(item, directive);
    if (!r) return std::unexpected(r.error());
    // A single id has to exist, and "5-5" is treated as one. A wider range takes whatever rules
    // lie inside it and succeeds even if there are none.
    if (!range || r->start == r->end) {
      Rule* rule = o.waf.rules.FindByID(r->start);
      if (rule == nullptr) return Failf("{}: rule \"{}\" not found", directive, r->start);
      if (auto st = apply(*rule, list); !st) return st;
      continue;
    }
    for (const auto& rule : o.waf.rules.GetRules()) {
      if (rule->ID() >= r->start && rule->ID() <= r->end) {
        if (auto st = apply(*rule, list); !st) return st;
      }
    }
  }
  return {};
}

Status SecRuleUpdateTargetById(DirectiveOptions& o) {
  return UpdateById(o, "SecRuleUpdateTargetById",
                    "syntax error: SecRuleUpdateTargetById id \"VARIABLES\"",
                    [](Rule& r, std::string_view list) { return ParseVariables(r, list); });
}

Status SecRuleUpdateActionById(DirectiveOptions& o) {
  // Parsing actions needs the WAF as well as the rule, so this lambda captures o, unlike the one
  // for targets.
  return UpdateById(
      o, "SecRuleUpdateActionById",
      "syntax error: SecRuleUpdateActionById id \"ACTION1,ACTION2,...\"",
      [&](Rule& r, std::string_view list) { return ParseActionsNoDefaults(o.waf, r, list); });
}

Status SecRuleUpdateTargetByTag(DirectiveOptions& o) {
  auto fields = Fields(o.opts);
  // Exactly one tag and one list are accepted, whereas the by-id forms take several ids.
  if (fields.size() != 2) return Fail("syntax error: SecRuleUpdateTargetByTag tag \"VARIABLES\"");
  std::string_view tag = TrimQuotes(fields[0]);
  std::string_view list = TrimQuotes(fields[1]);
  for (const auto& rule : o.waf.rules.GetRules()) {
    for (const auto& t : rule->Tags()) {
      if (t == tag) {
        if (auto st = ParseVariables(*rule, list); !st) return st;
        // One match is enough; a rule that carries the tag twice would otherwise have the list
        // parsed into it twice. A tag that matches no rule isn't an error.
        break;
      }
    }
  }
  return {};
}

Status SecRuleEngine(DirectiveOptions& o) {
  // There is no check for empty options here; an empty text goes to ParseRuleEngineStatus like any
  // other.
  auto s = ParseRuleEngineStatus(o.opts);
  if (!s) return std::unexpected(s.error());
  o.waf.rule_engine = *s;
  return {};
}

// The table holds plain function pointers, which can't carry captured state, so the member to set
// is a template argument and each setting gets a function of its own.
template <bool WAF::*Field>
Status BoolSetting(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto b = ParseBoolean(o.opts);
  if (!b) return std::unexpected(b.error());
  o.waf.*Field = *b;
  return {};
}

Status SecRequestBodyLimit(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto v = Int64(o.opts);
  // Returning before the assignment keeps the earlier limit when the text is bad.
  if (!v) return std::unexpected(v.error());
  o.waf.request_body_limit = *v;
  return {};
}

Status SecResponseBodyLimit(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto v = Int64(o.opts);
  if (!v) return std::unexpected(v.error());
  o.waf.response_body_limit = *v;
  return {};
}

Status SecRequestBodyInMemoryLimit(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto v = Int64(o.opts);
  if (!v) return std::unexpected(v.error());
  o.waf.request_body_in_memory_limit = *v;
  return {};
}

vigil::Result<BodyLimitAction> ParseLimitAction(std::string_view s) {
  std::string l = ToLower(s);
  if (l == "reject") return BodyLimitAction::kReject;
  if (l == "processpartial") return BodyLimitAction::kProcessPartial;
  // The text can stay empty because both callers test only for failure and return a message naming
  // their own directive.
  return Fail("");
}

Status SecRequestBodyLimitAction(DirectiveOptions& o) {
  auto a = ParseLimitAction(o.opts);
  if (!a) return Fail("syntax error: SecRequestBodyLimitAction [Reject/ProcessPartial]");
  o.waf.request_body_limit_action = *a;
  return {};
}

Status SecResponseBodyLimitAction(DirectiveOptions& o) {
  auto a = ParseLimitAction(o.opts);
  if (!a) return Fail("syntax error: SecResponseBodyLimitAction [Reject/ProcessPartial]");
  o.waf.response_body_limit_action = *a;
  return {};
}

Status SecResponseBodyMimeType(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  std::vector<std::string> types;
  size_t start = 0;
  for (;;) {
    size_t b = o.opts.find(' ', start);
    // With "text/html text/xml", b is 9, so the first entry has length 9 and the next starts at
    // 10. After the last blank b is npos, which is passed on unchanged as a length and takes the
    // rest.
    types.emplace_back(o.opts.substr(start, b == std::string_view::npos ? b : b - start));
    if (b == std::string_view::npos) break;
    start = b + 1;
  }
  // The new list replaces the old one, so a second directive doesn't extend the first.
  o.waf.response_body_mime_types = std::move(types);
  return {};
}

Status SecResponseBodyMimeTypesClear(DirectiveOptions& o) {
  // Options are refused rather than ignored, so a type list given to this directive by mistake
  // doesn't silently clear the setting.
  if (!o.opts.empty()) return Fail("unexpected options");
  o.waf.response_body_mime_types.clear();
  return {};
}

Status SecArgumentsLimit(DirectiveOptions& o) {
  auto v = vigil::base::ParseInt(o.opts, 10, 64);
  if (!v) return std::unexpected(v.error());
  if (*v <= 0) return Fail("argument limit should be bigger than 0");
  // Larger values are capped before narrowing to int: 3000000000 is stored as 2147483647.
  o.waf.argument_limit = static_cast<int>(std::min<int64_t>(*v, INT32_MAX));
  return {};
}

Status SecAuditEngine(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto s = ParseAuditEngineStatus(o.opts);
  if (!s) return std::unexpected(s.error());
  o.waf.audit_engine = *s;
  return {};
}

Status SecAuditLog(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // Only the target's name is recorded; this handler opens nothing.
  o.waf.audit_log_writer_config.target = std::string(o.opts);
  return {};
}

Status SecAuditLogType(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // The name is looked up in the registry, and an error from there leaves the current writer in
  // place. The writer isn't given audit_log_writer_config here.
  auto w = o.waf.registry().GetWriter(o.opts);
  if (!w) return std::unexpected(w.error());
  o.waf.audit_log_writer = std::shared_ptr<AuditLogWriter>(std::move(*w));
  return {};
}

Status SecAuditLogFormat(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto f = o.waf.registry().GetFormatter(o.opts);
  if (!f) return std::unexpected(f.error());
  // The formatter and the name it was found under are stored together and have to stay in step.
  o.waf.audit_log_writer_config.formatter = *f;
  o.waf.audit_log_format = std::string(o.opts);
  return {};
}

Status SecAuditLogDir(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  o.waf.audit_log_writer_config.dir = std::string(o.opts);
  return {};
}

Status SecAuditLogDirMode(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto m = Octal32(o.opts);
  if (!m) return std::unexpected(m.error());
  o.waf.audit_log_writer_config.dir_mode = *m;
  return {};
}

Status SecAuditLogFileMode(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto m = Octal32(o.opts);
  if (!m) return std::unexpected(m.error());
  o.waf.audit_log_writer_config.file_mode = *m;
  return {};
}

Status SecAuditLogParts(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto p = ParseAuditLogParts(o.opts);
  if (!p) {
    // A bad value also discards the parts chosen earlier, whereas a failed SecAuditLogFormat or
    // SecAuditLogDirMode keeps the old setting.
    o.waf.audit_log_parts.clear();
    return std::unexpected(p.error());
  }
  o.waf.audit_log_parts = *p;
  return {};
}

Status SecAuditLogRelevantStatus(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // Compiling here makes a bad pattern an error of this directive, and the earlier expression
  // stays in use.
  auto re = vigil::regex::Regex::Compile(o.opts);
  if (!re) return std::unexpected(re.error());
  o.waf.audit_log_relevant_status = *re;
  return {};
}

Status SecDebugLog(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  return o.waf.SetDebugLogPath(std::string(o.opts));
}

Status SecDebugLogLevel(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // The number is parsed with a width of 8 bits. It isn't compared with the known levels here but
  // goes straight to SetDebugLogLevel, whose status becomes the result.
  auto v = vigil::base::ParseInt(o.opts, 10, 8);
  if (!v) return std::unexpected(v.error());
  return o.waf.SetDebugLogLevel(static_cast<int>(*v));
}

Status SecUploadDir(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  std::string dir(o.opts);
  // The check runs before the assignment, so an unusable directory leaves upload_dir as it was.
  // The new error names the directory and wraps the original one.
  if (auto st = IsDirWritable(dir); !st) {
    return std::unexpected(vigil::Error::WrapText(
        fmt::format("filesystem access check: {}. Check SecUploadDir provided dir: {}",
                    st.error().text(), dir),
        st.error()));
  }
  o.waf.upload_dir = dir;
  return {};
}

// Works like BoolSetting for string members; the text is stored as given, with quotes left in
// place.
template <std::string WAF::*Field>
Status TextSetting(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  o.waf.*Field = std::string(o.opts);
  return {};
}

Status SecServerSignature(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  std::string_view v = o.opts;
  // Removes one matching pair of single or double quotes. The size check keeps a lone quote from
  // counting as both ends, and a text opening with one kind and closing with the other is left
  // alone.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  o.waf.server_signature = std::string(v);
  return {};
}

Status SecUploadKeepFiles(DirectiveOptions& o) {
  // Checked here instead of through NeedOpts so that the message names the accepted words.
  if (o.opts.empty()) return Fail("syntax error: [on/off]");
  auto b = ParseBoolean(o.opts);
  if (!b) return std::unexpected(b.error());
  o.waf.upload_keep_files = *b;
  return {};
}

Status SecUploadFileMode(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto m = Octal32(o.opts);
  if (!m) return std::unexpected(m.error());
  o.waf.upload_file_mode = *m;
  return {};
}

Status SecUploadFileLimit(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto v = vigil::base::ParseInt(o.opts, 10, 64);
  if (!v) {
    // A failed parse resets the limit to 0 as well as returning the error, so the earlier value is
    // lost. SecRequestBodyNoFilesLimit does the same.
    o.waf.upload_file_limit = 0;
    return std::unexpected(v.error());
  }
  o.waf.upload_file_limit = static_cast<int>(*v);
  return {};
}

Status SecRequestBodyNoFilesLimit(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  auto v = Int64(o.opts);
  if (!v) {
    o.waf.request_body_no_files_limit = 0;
    return std::unexpected(v.error());
  }
  o.waf.request_body_no_files_limit = *v;
  return {};
}

Status SecRemoteRulesFailAction(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  std::string l = ToLower(o.opts);
  if (l == "abort") {
    o.waf.abort_on_remote_rules_fail = true;
  } else if (l == "warn") {
    o.waf.abort_on_remote_rules_fail = false;
  } else {
    // An unknown word leaves the flag at its earlier value.
    return Fail("unknown option");
  }
  return {};
}

// Returns an error when used, unlike the names mapped to Noop, which are accepted without effect.
Status SecRemoteRules(DirectiveOptions&) { return Fail("not implemented"); }

Status SecIgnoreRuleCompilationErrors(DirectiveOptions& o) {
  auto b = ParseBoolean(o.opts);
  if (!b) return std::unexpected(b.error());
  // SecRule reads this flag on each call, so a later "Off" makes the rules after it strict again.
  o.parser.ignore_rule_compilation_errors = *b;
  if (*b) {
    o.waf.logger.Warn().Msg(
        "Running in Compatibility Mode (SecIgnoreRuleCompilationErrors On), \n\t\t\twhich may "
        "cause unexpected behavior on faulty rules.");
  }
  return {};
}

Status SecDataset(DirectiveOptions& o) {
  if (auto st = NeedOpts(o); !st) return st;
  // The name ends at the first blank; what follows is the data, whose surrounding backticks are
  // stripped below.
  size_t blank = o.opts.find(' ');
  if (blank == std::string_view::npos) return Fail("syntax error: SecDataset name `\n...\n`");
  std::string name(o.opts.substr(0, blank));
  std::string_view data = o.opts.substr(blank + 1);
  while (!data.empty() && data.front() == '`') data.remove_prefix(1);
  while (!data.empty() && data.back() == '`') data.remove_suffix(1);
  // This lookup serves only the warning; the assignment at the end replaces the old entries and
  // doesn't merge them.
  if (o.datasets.contains(name)) {
    o.waf.logger.Warn().Str("dataset_name", name).Msg("Dataset already exists, overwriting");
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // The comparison includes data.size() because a text ending in a line break leaves start exactly
  // there; that last pass sees an empty line and leaves through the break.
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    std::string_view line = vigil::base::TrimSpace(
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Blank lines and lines starting with '#' are skipped after trimming: "a", "# b", "" and " c "
    // yield the entries "a" and "c".
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  o.datasets[name] = std::move(lines);
  return {};
}

// Lets a known directive name pass with no effect; its options aren't looked at.
Status Noop(DirectiveOptions&) { return {}; }

// Keys are lower case and matched exactly, so a name has to be lowered before the lookup. They are
// views of string literals, which live as long as the program; a key built at run time would need
// storage of its own.
const std::unordered_map<std::string_view, Handler>& Table() {
  // Built on the first call and never deleted, so the table remains usable while other static
  // objects are being destroyed.
  static const auto* table = new std::unordered_map<std::string_view, Handler>{
      {"seccomponentsignature", SecComponentSignature},
      {"secmarker", SecMarker},
      {"secaction", SecAction},
      {"secrule", SecRule},
      {"secresponsebodyaccess", BoolSetting<&WAF::response_body_access>},
      {"secrequestbodylimit", SecRequestBodyLimit},
      {"secrequestbodyaccess", BoolSetting<&WAF::request_body_access>},
      {"secruleengine", SecRuleEngine},
      {"secwebappid", TextSetting<&WAF::web_app_id>},
      {"secserversignature", SecServerSignature},
      {"secruleremovebytag", SecRuleRemoveByTag},
      {"secruleremovebymsg", SecRuleRemoveByMsg},
      {"secruleremovebyid", SecRuleRemoveById},
      {"secresponsebodymimetypesclear", SecResponseBodyMimeTypesClear},
      {"secresponsebodymimetype", SecResponseBodyMimeType},
      {"secresponsebodylimitaction", SecResponseBodyLimitAction},
      {"secresponsebodylimit", SecResponseBodyLimit},
      {"secrequestbodylimitaction", SecRequestBodyLimitAction},
      {"secrequestbodyinmemorylimit", SecRequestBodyInMemoryLimit},
      {"secremoterulesfailaction", SecRemoteRulesFailAction},
      {"secremoterules", SecRemoteRules},
      {"secconnwritestatelimit", Noop},
      {"secsensorid", TextSetting<&WAF::sensor_id>},
      {"secconnreadstatelimit", Noop},
      {"secpcrematchlimitrecursion", Noop},
      {"secpcrematchlimit", Noop},
      {"sechttpblkey", Noop},
      {"secgsblookupdb", Noop},
      {"sechashmethodpm", Noop},
      {"sechashmethodrx", Noop},
      {"sechashparam", Noop},
      {"sechashkey", Noop},
      {"sechashengine", Noop},
      {"secdefaultaction", SecDefaultAction},
      {"secconnengine", Noop},
      {"seccollectiontimeout", Noop},
      {"secauditlog", SecAuditLog},
      {"secauditlogtype", SecAuditLogType},
      {"secauditlogformat", SecAuditLogFormat},
      {"secauditlogdir", SecAuditLogDir},
      {"secauditlogdirmode", SecAuditLogDirMode},
      {"secauditlogfilemode", SecAuditLogFileMode},
      {"secauditlogrelevantstatus", SecAuditLogRelevantStatus},
      {"secauditlogparts", SecAuditLogParts},
      {"secauditengine", SecAuditEngine},
      {"secdatadir", TextSetting<&WAF::data_dir>},
      {"secuploadkeepfiles", SecUploadKeepFiles},
      {"secuploadfilemode", SecUploadFileMode},
      {"secuploadfilelimit", SecUploadFileLimit},
      {"secuploaddir", SecUploadDir},
      {"secrequestbodynofileslimit", SecRequestBodyNoFilesLimit},
      {"secdebuglog", SecDebugLog},
      {"secdebugloglevel", SecDebugLogLevel},
      {"secruleupdatetargetbyid", SecRuleUpdateTargetById},
      {"secruleupdateactionbyid", SecRuleUpdateActionById},
      {"secruleupdatetargetbytag", SecRuleUpdateTargetByTag},
      {"secignorerulecompilationerrors", SecIgnoreRuleCompilationErrors},
      {"secdataset", SecDataset},
      {"secargumentslimit", SecArgumentsLimit},
      {"secargumentseparator", Noop},
      {"seccookieformat", Noop},
      {"secruleupdatetargetbymsg", Noop},
      {"secrulescript", Noop},
      {"secruleperftime", Noop},
      {"secunicodemap", Noop},
      {"sectmpdir", Noop},
  };
  return *table;
}

}  // namespace

Status RunDirective(std::string_view name, DirectiveOptions& opts, bool& found) {
  const auto& t = Table();
  auto it = t.find(name);
  found = it != t.end();
  // An unknown name gives a success status, so the caller has to look at found to tell it from a
  // directive that ran.
  if (!found) return {};
  return it->second(opts);
}

}  // namespace tessark::seclang
