#pragma once

// The rule-language reader: rule files and inline text become the state of one engine instance.
// Lines are joined (trailing "\" and backtick blocks), dispatched to the directive handlers, and
// SecRule/SecAction texts compiled into rules.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tessark/plugin.h"

namespace tessark {
class WAF;
class Rule;
}  // namespace tessark

namespace tessark::seclang {

using Datasets = std::map<std::string, std::vector<std::string>, std::less<>>;

struct ParserConfig {
  std::vector<std::string> rule_default_actions;
  bool has_rule_default_actions = false;
  bool ignore_rule_compilation_errors = false;
  int last_line = 0;
  std::string config_file;
  std::string config_dir;
  std::shared_ptr<const FileSystem> root;
  std::string working_dir;
};

struct DirectiveOptions {
  WAF& waf;
  std::string_view raw;
  std::string_view opts;
  Datasets& datasets;
  ParserConfig& parser;
};

class Parser {
 public:
  Parser(WAF& waf, std::shared_ptr<const FileSystem> root);

  vigil::Status FromFile(std::string_view path);
  // Inline text, read as the file "_inline_".
  vigil::Status FromString(std::string_view text);

  // Where the first failure of this parser happened: the innermost file being read ("_inline_"
  // for inline text) and its line; an empty file and 0 while nothing failed.
  const std::string& failed_file() const { return failed_file_; }
  int failed_line() const { return failed_line_; }

 private:
  vigil::Status ParseString(std::string_view text);
  vigil::Status ParseLines(std::string_view text);
  vigil::Status EvaluateLine(std::string_view line);
  vigil::Error LogAndReturnErr(std::string message);

  WAF& waf_;
  std::shared_ptr<const FileSystem> root_;
  int current_line_ = 0;
  std::string current_file_;
  std::string current_dir_;
  int include_count_ = 0;
  std::string failed_file_;
  int failed_line_ = 0;
  ParserConfig config_;
  Datasets datasets_;
};

// Compiles the text of a SecRule (with_operator) or SecAction. nullptr without error means the
// rule became the chain child of the previous rule.
vigil::Result<std::unique_ptr<Rule>> ParseRule(WAF& waf, const ParserConfig& config,
                                               std::string_view raw, std::string_view data,
                                               bool with_operator, const Datasets* datasets);

// Adds variables (or exclusions) to a rule from a variable list text.
vigil::Status ParseVariables(Rule& rule, std::string_view text);
// Applies an action list to a rule with no default actions (rule updates).
vigil::Status ParseActionsNoDefaults(WAF& waf, Rule& rule, std::string_view text);

// Runs one directive; the handlers are looked up by lower-cased name.
vigil::Status RunDirective(std::string_view name, DirectiveOptions& opts, bool& found);

}  // namespace tessark::seclang
