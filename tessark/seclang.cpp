/*
 * Turns rule text into compiled rules and settings on one WAF. Parser reads a file or inline text,
 * joins physical lines into statements and passes each one to RunDirective, while Include
 * re-enters FromFile with the file, directory and line saved around it. ParseRule compiles one
 * rule in a fixed order: default lists, variables, operator, actions, then chain linking against
 * the last rule in the WAF. Action lists are parsed first and initialised later, because the phase
 * a rule names decides which defaults are merged into it. Much of the parsing works on string
 * views, so the source text must outlive each call.
 */
#include "tessark/seclang.h"

#include <unistd.h>

#include <cassert>
#include <climits>

#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "tessark/rule.h"
#include "tessark/text.h"
#include "tessark/waf.h"

namespace tessark::seclang {
namespace {

using vigil::base::GoQuote;
using vigil::base::TrimSpace;

// Go's path.Join for two parts (lexically cleaned).
using vigil::base::JoinPath;

std::string DirName(std::string_view path) { return vigil::base::DirOf(path); }

// An action that is parsed but not yet applied. Its fn is initialised and moved into the rule by
// ParseActions, so an entry can serve one rule only.
struct RuleAction {
  std::string key;
  std::string value;
  ActionType type = ActionType::kNondisruptive;
  std::unique_ptr<Action> fn;
};

using DefaultActions = std::map<int, std::vector<RuleAction>>;

// Keeps at most one disruptive action per list. The disruptive argument holds its index, or -1
// while there is none, and a later one overwrites the earlier in place: "deny,log,drop" ends as
// drop, log.
vigil::Status AppendRuleAction(WAF& waf, std::vector<RuleAction>& list, std::string_view name,
                               std::string_view value, int& disruptive) {
  std::string key = ToLower(TrimSpace(name));
  std::string_view v = TrimSpace(value);
  // The size test stops a lone quote from counting as both the opening and the closing one. A
  // single matching pair is removed.
  if (v.size() >= 2 &&
      ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"'))) {
    v = v.substr(1, v.size() - 2);
  }
  auto action = waf.registry().GetAction(key);
  if (!action) return std::unexpected(action.error());
  // Brace initialisation evaluates left to right, so Type() is read before the action is moved
  // out.
  RuleAction ra{key, std::string(v), (*action)->Type(), std::move(*action)};
  if (ra.type == ActionType::kDisruptive) {
    if (disruptive >= 0) {
      list[static_cast<size_t>(disruptive)] = std::move(ra);
      return {};
    }
    disruptive = static_cast<int>(list.size());
  }
  list.push_back(std::move(ra));
  return {};
}

// Splits on commas outside single quotes, and on the first colon of each item. In "id:1,msg:'a,b'"
// the colon at 2 and the comma at 4 give id and 1. The comma at 11 is inside quotes, so the rest
// becomes msg with the value a,b once its quotes are stripped.
vigil::Result<std::vector<RuleAction>> ParseActionList(WAF& waf, std::string_view text) {
  std::vector<RuleAction> out;
  int disruptive = -1;
  long before_key = -1, after_key = -1;
  bool quoted = false;
  // Starts at 1 because each step looks back one character; a character right after a backslash
  // neither toggles quoting nor separates.
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (text[i - 1] == '\\') continue;
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == ':') {
      // Later colons stay in the value.
      if (after_key == -1) after_key = static_cast<long>(i);
    } else if (c == ',') {
      std::string_view val;
      // Without a colon the name runs up to the comma and the value stays empty.
      if (after_key == -1) {
        after_key = static_cast<long>(i);
      } else {
        val =
            text.substr(static_cast<size_t>(after_key) + 1, i - static_cast<size_t>(after_key) - 1);
      }
      auto st = AppendRuleAction(waf, out,
                                 text.substr(static_cast<size_t>(before_key + 1),
                                             static_cast<size_t>(after_key - before_key - 1)),
                                 val, disruptive);
      if (!st) return std::unexpected(st.error());
      before_key = static_cast<long>(i);
      after_key = -1;
    }
  }
  // The last item has no comma after it, so it is added here. A trailing comma therefore yields an
  // empty name, as does empty text, and the registry lookup decides what happens to it.
  std::string_view val;
  if (after_key == -1) {
    after_key = static_cast<long>(text.size());
  } else {
    val = text.substr(static_cast<size_t>(after_key) + 1);
  }
  auto st = AppendRuleAction(waf, out,
                             text.substr(static_cast<size_t>(before_key + 1),
                                         static_cast<size_t>(after_key - before_key - 1)),
                             val, disruptive);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Checks one default list and files it under its phase. The actions are not initialised here,
// since there is no rule to apply them to yet; phase 0 stands for "no phase seen".
vigil::Status ParseDefaultActions(WAF& waf, DefaultActions& defaults, std::string_view text) {
  auto list = ParseActionList(waf, text);
  if (!list) return std::unexpected(list.error());
  int phase = 0;
  bool has_disruptive = false;
  for (const auto& a : *list) {
    // Handled before the metadata check so that a phase is accepted whatever type the registry
    // gives that action.
    if (a.key == "phase") {
      auto p = ParseRulePhase(a.value);
      if (!p) return std::unexpected(p.error());
      phase = *p;
      continue;
    }
    if (a.type == ActionType::kMetadata) {
      return vigil::Failf("SecDefaultAction must not contain metadata actions: {}", text);
    }
    if (a.type == ActionType::kDisruptive) has_disruptive = true;
    if (a.key == "t") {
      return vigil::Failf("SecDefaultAction must not contain transformation actions: {}", text);
    }
  }
  if (phase == 0) return vigil::Fail("SecDefaultAction must contain a phase");
  if (!has_disruptive) {
    return vigil::Failf("SecDefaultAction must contain a disruptive action: {}", text);
  }
  if (defaults.contains(phase)) {
    return vigil::Failf("SecDefaultAction already defined for this phase: {}", text);
  }
  defaults[phase] = std::move(*list);
  return {};
}

// Applies an action list to the rule, merged with the defaults for its phase. Entries are moved
// out of defaults, so a caller must not use the same map for a second rule.
vigil::Status ParseActions(WAF& waf, Rule& rule, DefaultActions& defaults, std::string_view text) {
  auto list = ParseActionList(waf, text);
  if (!list) return std::unexpected(list.error());
  for (auto& a : *list) {
    // Metadata goes first because it can set the phase, and the lookup in defaults below depends
    // on rule.Phase().
    if (a.type != ActionType::kMetadata) continue;
    if (auto st = a.fn->Init(rule, a.value); !st) {
      return vigil::Failf("failed to init action {}: {}", a.key, st.error().text());
    }
  }
  std::vector<RuleAction> final_list;
  auto it = defaults.find(rule.Phase());
  if (it != defaults.end()) {
    // The default disruptive action is held back until it is known whether the rule brings its
    // own. Default entries go before the rule's, so the rule's later actions can override their
    // effect.
    RuleAction* default_disruptive = nullptr;
    for (auto& d : it->second) {
      if (d.type == ActionType::kDisruptive) {
        default_disruptive = &d;
        continue;
      }
      if (d.type == ActionType::kMetadata) continue;
      final_list.push_back(std::move(d));
    }
    bool own_disruptive = false;
    for (auto& a : *list) {
      if (a.type == ActionType::kDisruptive) {
        // Here block means "use the default": it is dropped and does not count as the rule's own
        // choice. With defaults log,auditlog,pass, the list "id:2,block" ends as log, auditlog,
        // pass.
        if (a.key == "block") continue;
        own_disruptive = true;
      }
      final_list.push_back(std::move(a));
    }
    if (!own_disruptive && default_disruptive != nullptr) {
      final_list.push_back(std::move(*default_disruptive));
    }
  } else {
    // With no defaults for this phase there is nothing for block to resolve to, so it stays in the
    // list as written.
    final_list = std::move(*list);
  }
  for (auto& a : final_list) {
    // Metadata was initialised in the first pass and is not stored among the rule's actions.
    if (a.type == ActionType::kMetadata) continue;
    if (auto st = a.fn->Init(rule, a.value); !st) return st;
    rule.AddAction(a.key, std::move(a.fn));
  }
  return {};
}

// Rewrites the shorthand forms to an explicit operator before splitting at the first space. "a b"
// becomes "@rx a b", "!x" becomes "!@rx x" and "!" alone becomes "!@rx"; text starting with "@" or
// "!@" is kept.
vigil::Status ParseOperator(WAF& waf, Rule& rule, const ParserConfig& config,
                            const Datasets* datasets, std::string_view text) {
  std::string op;
  if (text.empty() || (text.front() != '@' && text.front() != '!')) {
    op = "@rx " + std::string(text);
  } else if (text == "!") {
    op = "!@rx";
  } else if (text.size() >= 2 && text[0] == '!' && text[1] != '@') {
    op = "!@rx " + std::string(text.substr(1));
  } else {
    op = std::string(text);
  }
  // The token, name and argument below are views into op, so op must stay alive and unchanged
  // until SetOperator returns.
  std::string_view sv = op;
  size_t blank = sv.find(' ');
  std::string_view token = TrimSpace(sv.substr(0, blank));
  std::string_view arg = blank == std::string_view::npos ? "" : TrimSpace(sv.substr(blank + 1));
  std::string_view name = token;
  // The registry is asked for the bare name, while the rule receives the token with its prefix.
  // For "!@eq 1" these are eq and !@eq, with the argument 1.
  if (token.size() > 2 && token.starts_with("!@")) {
    name = token.substr(2);
  } else if (token.starts_with("@")) {
    name = token.substr(1);
  }
  OperatorOptions options;
  options.arguments = std::string(arg);
  options.path.push_back(config.config_dir);
  if (!config.working_dir.empty()) options.path.push_back(config.working_dir);
  options.root = config.root;
  options.datasets = datasets;
  auto made = waf.registry().GetOperator(name, options);
  if (!made) return std::unexpected(made.error());
  rule.SetOperator(std::move(*made), token, arg);
  return {};
}

// Views into the text given to ParseActionOperator, valid only as long as that text is. An empty
// actions view means there was no action list, or an empty one.
struct SplitRule {
  std::string_view variables, op, actions;
};

// Expects variables, a quoted operator and an optional quoted action list. The variable list ends
// at the first space, even one inside a quoted key.
vigil::Result<SplitRule> ParseActionOperator(std::string_view data) {
  while (!data.empty() && data.front() == ' ') data.remove_prefix(1);
  while (!data.empty() && data.back() == ' ') data.remove_suffix(1);
  size_t blank = data.find(' ');
  if (blank == std::string_view::npos) {
    return vigil::Failf("invalid format for rule with operator: {}", GoQuote(data));
  }
  SplitRule out;
  out.variables = data.substr(0, blank);
  std::string_view rest = data.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '"') {
    return vigil::Failf("invalid operator for rule with operator: {}", GoQuote(data));
  }
  size_t end = std::string_view::npos;
  // The operator ends at the first double quote not preceded by a backslash. Backslashes are left
  // in the text rather than unescaped.
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '"' && rest[i - 1] != '\\') {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) {
    return vigil::Failf("expected terminating quote: {}", GoQuote(rest));
  }
  out.op = rest.substr(1, end - 1);
  std::string_view actions = rest.substr(end + 1);
  while (!actions.empty() && actions.front() == ' ') actions.remove_prefix(1);
  if (!actions.empty()) {
    // Trailing spaces were trimmed from data at the start, so the last character must be the
    // closing quote. The size test rejects a single quote standing for both ends.
    if (actions.size() < 2 || actions.front() != '"' || actions.back() != '"') {
      return vigil::Failf("invalid actions for rule with operator: {}", GoQuote(data));
    }
    out.actions = actions.substr(1, actions.size() - 2);
  }
  return out;
}

}  // namespace

// A character-by-character state machine that adds each variable to the rule as soon as it ends.
// On an error, the variables before it have already been added.
vigil::Status ParseVariables(Rule& rule, std::string_view text) {
  enum Mode { kName, kKey, kPattern, kPath };
  Mode mode = kName;
  bool negation = false, count = false, quoted = false, quote_closed = false, escaped = false;
  std::string name, key;
  auto reset = [&] {
    mode = kName;
    negation = count = quoted = quote_closed = escaped = false;
    name.clear();
    key.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "|" inside a quoted key belongs to the key (an expression's alternation).
    const bool in_quote = mode == kKey && quoted && !quote_closed;
    // A variable ends at a "|" outside patterns and quotes, at the last character of the text, or
    // at the unescaped slash closing a pattern. The last character thus never reaches the switch
    // below and is handled in this branch.
    bool ends = (c == '|' && mode != kPattern && !in_quote) || i + 1 == text.size() ||
                (c == '/' && mode == kPattern && !escaped);
    if (ends) {
      if (c != '|') {
        if (mode == kName) {
          // The final character is taken literally here: "ARGS:" gives the name "ARGS:", which is
          // then looked up as a whole, not ARGS with an empty key.
          name.push_back(c);
        } else if (mode == kKey && quoted && c == '\'' && !quote_closed) {
          quote_closed = true;
        } else if ((mode == kKey || mode == kPath) && c != '/') {
          key.push_back(c);
        }
      }
      if (quoted && !quote_closed) return vigil::Failf("unclosed quote: {}", GoQuote(key));
      auto v = variables::Parse(name);
      if (!v) return std::unexpected(v.error());
      if (mode == kPattern) {
        // Moves past the separator after the closing slash; otherwise the next pass would see that
        // "|" as the end of a variable with an empty name.
        ++i;
        // The slashes are put back so that the key still shows it is a pattern and not a plain
        // name.
        key = "/" + key + "/";
      }
      auto st = negation ? rule.AddVariableNegation(*v, key) : rule.AddVariable(*v, key, count);
      if (!st) return st;
      reset();
      continue;
    }
    switch (mode) {
      case kName:
        if (c == '!') {
          negation = true;
        } else if (c == '&') {
          count = true;
        } else if (c == ':') {
          mode = kKey;
        } else {
          name.push_back(c);
        }
        break;
      case kKey:
        if (quoted) {
          // A quoted key runs to its closing quote; nothing may follow it but the "|".
          if (quote_closed) return vigil::Failf("unclosed quote: {}", GoQuote(key));
          if (c == '\'') {
            quote_closed = true;
          } else {
            key.push_back(c);
          }
        } else if (key.empty() && (name == "XML" || name == "JSON")) {
          // The comparison is case-sensitive: XML:/root/item is a path that keeps its first slash,
          // while xml:/a/ is read as a pattern.
          mode = kPath;
          key.push_back(c);
        } else if (c == '/') {
          mode = kPattern;
        } else if (c == '\'' && key.empty()) {
          quoted = true;
        } else {
          key.push_back(c);
        }
        break;
      case kPattern:
        key.push_back(c);
        // Toggling makes pairs of backslashes cancel out. In \/ the slash is escaped and stays in
        // the key, while in \\/ the second backslash clears the flag and the slash closes the
        // pattern.
        escaped = c == '\\' ? !escaped : false;
        break;
      case kPath:
        key.push_back(c);
        break;
    }
  }
  return {};
}

// With an empty map ParseActions merges nothing, so block is kept as written, and the new actions
// are added to those the rule already holds.
vigil::Status ParseActionsNoDefaults(WAF& waf, Rule& rule, std::string_view text) {
  DefaultActions none;
  return ParseActions(waf, rule, none, text);
}

// The default lists are parsed again for each rule because ParseActions moves their actions away.
// A mistake in a configured default list therefore surfaces as the failure of the next rule
// compiled, not of the directive that set it.
vigil::Result<std::unique_ptr<Rule>> ParseRule(WAF& waf, const ParserConfig& config,
                                               std::string_view raw, std::string_view data,
                                               bool with_operator, const Datasets* datasets) {
  if (TrimSpace(data).empty()) return vigil::Fail("empty rule");
  auto rule = std::make_unique<Rule>();
  DefaultActions defaults;
  if (config.has_rule_default_actions) {
    for (const auto& text : config.rule_default_actions) {
      if (auto st = ParseDefaultActions(waf, defaults, text); !st)
        return std::unexpected(st.error());
    }
  }
  // Phase 2 falls back to a built-in list. Other phases have defaults only if they were
  // configured.
  if (!defaults.contains(2)) {
    if (auto st = ParseDefaultActions(waf, defaults, "phase:2,log,auditlog,pass"); !st) {
      return std::unexpected(st.error());
    }
  }
  if (with_operator) {
    auto split = ParseActionOperator(data);
    if (!split) return std::unexpected(split.error());
    if (auto st = ParseVariables(*rule, split->variables); !st) return std::unexpected(st.error());
    if (auto st = ParseOperator(waf, *rule, config, datasets, split->op); !st) {
      return std::unexpected(st.error());
    }
    // A rule without an action list skips merging altogether, so it gets no default actions
    // either.
    if (!split->actions.empty()) {
      if (auto st = ParseActions(waf, *rule, defaults, split->actions); !st) {
        return std::unexpected(st.error());
      }
    }
  } else {
    std::string_view actions = data;
    if (actions.size() >= 2 && (actions.front() == '"' || actions.front() == '\'') &&
        actions.back() == actions.front()) {
      actions = actions.substr(1, actions.size() - 2);
    }
    if (auto st = ParseActions(waf, *rule, defaults, actions); !st) {
      return std::unexpected(st.error());
    }
  }
  rule->SetFileLine(config.config_file, config.last_line);
  // Only the last rule can be waiting for a chain child, and the child hangs off the deepest link.
  // Anything added to the rule list in between, such as a marker, breaks the chain.
  if (Rule* top = waf.rules.Last()) {
    Rule* deepest = top;
    while (deepest->Chain() != nullptr) deepest = deepest->Chain();
    if (deepest->HasChain()) {
      rule->SetParent(top->ID(), top->LogID());
      // Must come after ParseActions, which needs the phase to choose the defaults.
      rule->SetPhase(0);
      // The top rule collects the source text of the whole chain, even when the new rule is
      // attached further down.
      top->AppendRaw(" \n");
      top->AppendRaw(raw);
      deepest->SetChain(std::move(rule));
      return std::unique_ptr<Rule>();
    }
  }
  rule->SetRaw(raw);
  return rule;
}

// Parser

Parser::Parser(WAF& waf, std::shared_ptr<const FileSystem> root)
    : waf_(waf), root_(std::move(root)) {
  config_.root = root_;
}

vigil::Error Parser::LogAndReturnErr(std::string message) {
  waf_.logger.Error().Int("line", current_line_).Msg(message);
  return vigil::Error(std::move(message));
}

// Reads one file, or each match of a pattern. A relative path is resolved against the directory of
// the file being read, which is why the directory is switched along with the file name.
vigil::Status Parser::FromFile(std::string_view path_in) {
  std::vector<std::string> files;
  bool pattern = path_in.find('*') != std::string_view::npos;
  if (pattern) {
    std::string p(path_in);
    if (!p.starts_with("/") && !current_dir_.empty()) p = JoinPath(current_dir_, p);
    auto matches = root_->Glob(p);
    if (!matches) return vigil::Failf("failed to glob: {}", matches.error().text());
    // A pattern without matches is only a warning, whereas a plain path that cannot be read is an
    // error.
    if (matches->empty()) {
      waf_.logger.Warn().Int("line", current_line_).Msg("empty glob result");
      return {};
    }
    files = std::move(*matches);
  } else {
    files.emplace_back(path_in);
  }
  for (const auto& f : files) {
    waf_.logger.Debug().Str("file", f).Msg("Parsing File");
    std::string path(TrimSpace(f));
    if (!path.starts_with("/")) path = JoinPath(current_dir_, path);
    std::string saved_file = current_file_, saved_dir = current_dir_;
    int saved_line = current_line_;
    current_file_ = path;
    current_dir_ = DirName(path);
    // ParseLines increments before it uses the number, so the first line becomes 1.
    current_line_ = 0;
    auto restore = [&] {
      current_file_ = saved_file;
      current_dir_ = saved_dir;
      current_line_ = saved_line;
    };
    auto data = root_->ReadFile(path);
    if (!data) {
      // Restored before returning so that the caller records the failure at the Include line
      // naming this file, not at a file that was never parsed.
      restore();
      return std::unexpected(vigil::Error::WrapText(
          fmt::format("failed to readfile: {}", data.error().text()), data.error()));
    }
    auto st = ParseString(*data);
    restore();
    if (!st) {
      return std::unexpected(vigil::Error::WrapText(
          fmt::format("failed to parse string: {}", st.error().text()), st.error()));
    }
  }
  return {};
}

// The position is saved and put back, and the directory is cleared so that inline text does not
// inherit the one of a file read earlier.
vigil::Status Parser::FromString(std::string_view text) {
  std::string saved_file = current_file_, saved_dir = current_dir_;
  int saved_line = current_line_;
  current_file_ = "_inline_";
  current_dir_.clear();
  current_line_ = 0;
  auto st = ParseString(text);
  current_file_ = saved_file;
  current_dir_ = saved_dir;
  current_line_ = saved_line;
  return st;
}

vigil::Status Parser::ParseString(std::string_view text) {
  auto st = ParseLines(text);
  // The innermost file reports first; an Include line that failed because of it does not.
  if (!st && failed_file_.empty()) {
    failed_file_ = current_file_;
    failed_line_ = current_line_;
  }
  return st;
}

// Builds one statement in buf from physical lines. Line numbers count physical lines, including
// the skipped ones.
vigil::Status Parser::ParseLines(std::string_view text) {
  constexpr size_t kMaxLine = 65535;
  std::string buf;
  bool in_block = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++current_line_;
    if (line.size() > kMaxLine) {
      // A silently dropped rest of a rule file would leave the server unprotected.
      return vigil::Failf("{}:{}: line longer than {} bytes", current_file_, current_line_,
                          kMaxLine);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    // Applies in the middle of a continued statement and inside a backtick block too: such lines
    // vanish without ending either.
    if (line.empty() || line.front() == '#') continue;
    if (!in_block && line.back() == '`') {
      in_block = true;
    } else if (in_block && line.front() == '`') {
      in_block = false;
    }
    if (in_block) {
      buf.append(line);
      buf.push_back('\n');
      continue;
    }
    if (line.back() == '\\') {
      // Only the backslash is removed. The next line loses its indentation, so a blank before the
      // backslash is what keeps the two parts apart.
      buf.append(line.substr(0, line.size() - 1));
      continue;
    }
    buf.append(line);
    // A rule spread over several lines is reported at its last one.
    config_.last_line = current_line_;
    if (auto st = EvaluateLine(buf); !st) return st;
    buf.clear();
  }
  if (in_block) return vigil::Fail("backticks left open");
  return {};
}

// Runs one joined statement. Only a space ends the directive name, so a tab becomes part of it,
// and a second space stays at the front of the options.
vigil::Status Parser::EvaluateLine(std::string_view line) {
  assert(!line.empty() && line.front() != '#');
  size_t blank = line.find(' ');
  std::string_view word = line.substr(0, blank);
  std::string_view opts = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  waf_.logger.Debug().Str("line", line).Msg("Parsing directive");
  std::string directive = ToLower(word);
  // The minimum of 3 leaves an empty pair of quotes as it is. A longer quoted text loses all
  // double quotes at both ends.
  if (opts.size() >= 3 && opts.front() == '"' && opts.back() == '"') {
    while (!opts.empty() && opts.front() == '"') opts.remove_prefix(1);
    while (!opts.empty() && opts.back() == '"') opts.remove_suffix(1);
  }
  if (directive == "include") {
    constexpr int kMaxIncludes = 100;
    // The counter never goes down, so this limits the Include lines over the parser's lifetime,
    // not the nesting depth. It is also what stops a file that includes itself.
    if (include_count_ >= kMaxIncludes) {
      return std::unexpected(
          LogAndReturnErr(fmt::format("cannot include more than {} files", kMaxIncludes)));
    }
    ++include_count_;
    return FromFile(opts);
  }
  // Refreshed for each directive, because an Include in between may have moved to another file and
  // back.
  config_.config_file = current_file_;
  config_.config_dir = current_dir_;
  config_.root = root_;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(vigil::Error::FromErrno(errno));
  config_.working_dir = cwd;
  // The views point into the line buffer, which ParseLines clears after this call, so a handler
  // must copy any text it keeps.
  DirectiveOptions options{waf_, line, opts, datasets_, config_};
  bool found = false;
  auto st = RunDirective(directive, options, found);
  // Checked before the status so that an unknown name gets its own message rather than the compile
  // failure one.
  if (!found) {
    return std::unexpected(
        LogAndReturnErr(fmt::format("unknown directive {}", GoQuote(directive))));
  }
  if (!st) {
    return std::unexpected(
        vigil::Error::WrapText(fmt::format("failed to compile the directive {}: {}",
                                           GoQuote(directive), st.error().text()),
                               st.error()));
  }
  return {};
}

}  // namespace tessark::seclang
