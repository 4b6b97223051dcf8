// The rule-language reader and the directives, over an in-memory file system and the fake kit.

#include "tessark/seclang.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "pkg/base/glob.h"
#include "tessark/testing/fake_plugins.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark {
namespace {

// Files are keyed by full path and directories exist only through the paths of their files. Tests
// fill the map before building.
class MemFS : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  vigil::Result<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    // Shaped like a real open failure, since FileErrors compares the resulting text in full.
    if (it == files.end()) return std::unexpected(vigil::Error::Path("open", path, ENOENT));
    return it->second;
  }
  vigil::Result<std::vector<std::string>> Glob(const std::string& pattern) const override {
    // Matching is left to GlobFiles; the callback only lists the names directly inside one
    // directory, in the sorted order of the map.
    return vigil::base::GlobFiles(pattern, [this](const std::string& dir) {
      std::optional<std::vector<std::string>> names;
      // The trailing slash keeps "/r/d" from also matching files under "/r/dx".
      std::string prefix = dir.empty() ? "" : (dir == "/" ? "/" : dir + "/");
      for (const auto& [p, _] : files) {
        if (!p.starts_with(prefix)) continue;
        std::string rest = p.substr(prefix.size());
        // A remaining slash means the file sits deeper. Listing "/etc/app" gives main.conf but
        // neither rules/a.conf nor the name rules.
        if (rest.find('/') != std::string::npos) continue;
        // The result stays unset, rather than an empty list, for a directory that holds no file
        // directly.
        if (!names) names.emplace();
        names->push_back(rest);
      }
      return names;
    });
  }
};

// Builds an engine from inline text with the fake registry. A root file system is set only when
// one is passed.
vigil::Result<std::shared_ptr<WAF>> BuildText(std::string_view text,
                                              std::shared_ptr<MemFS> fs = nullptr) {
  Config c = Config().WithRegistry(&testing::FakeRegistry());
  if (fs) c = c.WithRootFS(fs);
  return NewWAF(c.WithDirectives(std::string(text)));
}

// Returns the error text, or an empty string when the build succeeds, so a comparison with ""
// checks for success.
std::string BuildError(std::string_view text) {
  auto w = BuildText(text);
  return w ? "" : w.error().text();
}

// Put in front of each failure from inline text, so the expected strings below need to state only
// their own part.
const std::string kPrefix = "invalid WAF config from string: ";

// Adds the wrapper from EvaluateLine. The directive has to be given in lower case, because that is
// how it is reported.
std::string DirectiveError(std::string_view directive, std::string_view cause) {
  return kPrefix + "failed to compile the directive \"" + std::string(directive) +
         "\": " + std::string(cause);
}

// The cases fail at successive stages: splitting the text, variables, operator lookup, action
// lookup and action initialisation. Messages are compared in full.
TEST(Parser, RuleLayoutErrors) {
  struct Case {
    std::string_view text, want;
  };
  // Two cases depend on fine points of the scanners. In ARGS:'a the first space ends the variable
  // list, so the quote is never closed and the key is "a". In "id:1," the trailing comma produces
  // one more action with an empty name.
  const Case cases[] = {
      {"SecRule ARGS", "invalid format for rule with operator: \"ARGS\""},
      {"SecRule ARGS rx", "invalid operator for rule with operator: \"ARGS rx\""},
      {"SecRule ARGS \"@rx a", "expected terminating quote: \"\\\"@rx a\""},
      {"SecRule ARGS \"@rx a\" id:1",
       "invalid actions for rule with operator: \"ARGS \\\"@rx a\\\" id:1\""},
      {"SecRule ARGS: \"@rx a\"", "unknown variable"},
      {"SecRule ARGS:'a \"@rx a\"", "unclosed quote: \"a\""},
      {"SecRule ARGS \"@nope a\" \"id:1\"", "operator nope not found"},
      {"SecRule ARGS \"@rx a\" \"id:1,bogus\"", "invalid action \"bogus\""},
      {"SecRule ARGS \"@rx a\" \"id:1,\"", "invalid action \"\""},
      {"SecRule ARGS \"@rx a\" \"id:x\"",
       "failed to init action id: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"SecAction", "empty rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string word = c.text.starts_with("SecAction") ? "secaction" : "secrule";
    EXPECT_EQ(BuildError(c.text), DirectiveError(word, c.want));
  }
  EXPECT_EQ(BuildError("SecBogus x"), kPrefix + "unknown directive \"secbogus\"");
  // A tab does not end the directive name, so it turns up escaped inside the unknown name.
  EXPECT_EQ(BuildError("SecRuleEngine\tOn"), kPrefix + "unknown directive \"secruleengine\\ton\"");
  // Only the first space is consumed; the second stays in the value and makes it invalid.
  EXPECT_EQ(BuildError("SecRuleEngine  On"),
            DirectiveError("secruleengine", "invalid rule engine status: \" On\""));
}

// Each rule covers a form of its own: an exclusion, a count with a negated operator, patterns and
// paths, quoted keys with a bare "!", a negated shorthand and an empty operator.
TEST(Parser, VariablesAndOperators) {
  auto waf = BuildText(
      "SecRule ARGS|!ARGS:id \"@rx a\" \"id:1\"\n"
      "SecRule &REQUEST_HEADERS:Host \"!@eq 1\" \"id:2\"\n"
      "SecRule ARGS:/^a|b$/|XML:/root/item|xml:/a/ \"rx a\" \"id:3\"\n"
      "SecRule ARGS:'a'|ARGS:b \"!\" \"id:4\"\n"
      "SecRule ARGS \"!x\" \"id:5\"\n"
      "SecRule ARGS \"\" \"id:6\"");
  ASSERT_TRUE(waf.has_value()) << waf.error().text();
  const auto& rules = (*waf)->rules.GetRules();
  ASSERT_EQ(rules.size(), 6u);
  const auto& v1 = rules[0]->Variables();
  // The exclusion does not become a variable of its own; it is attached to the ARGS entry already
  // present.
  ASSERT_EQ(v1.size(), 1u);
  ASSERT_EQ(v1[0].exceptions.size(), 1u);
  EXPECT_EQ(v1[0].exceptions[0].key_str, "id");
  const auto& v2 = rules[1]->Variables();
  EXPECT_TRUE(v2[0].count);
  // The key was written as Host and is stored in lower case.
  EXPECT_EQ(v2[0].key_str, "host");
  // The function keeps its "!@" prefix, while the negation is also available as a flag.
  EXPECT_EQ(rules[1]->OperatorParams()->function, "!@eq");
  EXPECT_TRUE(rules[1]->OperatorParams()->negation);
  EXPECT_EQ(rules[1]->OperatorParams()->data, "1");
  const auto& v3 = rules[2]->Variables();
  // Three and not four: the "|" inside /^a|b$/ belongs to the pattern.
  ASSERT_EQ(v3.size(), 3u);
  EXPECT_EQ(v3[0].key_str, "/^a|b$/");
  ASSERT_TRUE(v3[0].key_rx);
  // A path keeps its leading slash but is not compiled as a regular expression.
  EXPECT_EQ(v3[1].key_str, "/root/item");
  EXPECT_FALSE(v3[1].key_rx);
  EXPECT_TRUE(v3[2].key_rx);  // lower-case xml takes a pattern
  // Without an "@" the word rx is no operator name, so the whole text becomes the argument of the
  // implied @rx.
  EXPECT_EQ(rules[2]->OperatorParams()->data, "rx a");
  const auto& v4 = rules[3]->Variables();
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].key_str, "a");
  EXPECT_EQ(v4[1].key_str, "b");
  // A lone "!" is a negated @rx with an empty argument.
  EXPECT_EQ(rules[3]->OperatorParams()->function, "!@rx");
  EXPECT_EQ(rules[3]->OperatorParams()->data, "");
  EXPECT_EQ(rules[4]->OperatorParams()->function, "!@rx");
  EXPECT_EQ(rules[4]->OperatorParams()->data, "x");
  EXPECT_EQ(rules[5]->OperatorParams()->function, "@rx");
}

// Lists names in stored order. Metadata such as id and msg does not appear, because ParseActions
// applies it without storing it.
std::vector<std::string> ActionNames(const Rule& r) {
  std::vector<std::string> out;
  for (const auto& a : r.Actions()) out.push_back(a.name);
  return out;
}

// No SecDefaultAction is given, so the built-in phase 2 list log,auditlog,pass is what the rules
// are merged with.
TEST(Parser, ActionMerging) {
  auto waf = BuildText(
      "SecRule ARGS \"@rx a\" \"id:1,deny\"\n"
      "SecRule ARGS \"@rx a\" \"id:2,block\"\n"
      "SecRule ARGS \"@rx a\" \"id:3,nolog\"\n"
      "SecRule ARGS \"@rx a\" \"id:4,deny,drop,t:lowercase,t:trim\"\n"
      "SecRule ARGS \"@rx a\"\n"
      "SecRule ARGS \"@rx a\" \"id:6,phase:1,block\"\n");
  ASSERT_TRUE(waf.has_value()) << waf.error().text();
  const auto& r = (*waf)->rules.GetRules();
  using V = std::vector<std::string>;
  // The rule's own deny suppresses the default pass and follows the other defaults.
  EXPECT_EQ(ActionNames(*r[0]), (V{"log", "auditlog", "deny"}));
  // block is dropped and the default pass takes its place at the end.
  EXPECT_EQ(ActionNames(*r[1]), (V{"log", "auditlog", "pass"}));
  // nolog is stored after the default log, so it has the last word: both flags checked next are
  // off.
  EXPECT_EQ(ActionNames(*r[2]), (V{"log", "auditlog", "nolog", "pass"}));
  EXPECT_FALSE(r[2]->Log());
  EXPECT_FALSE(r[2]->Audit());
  // drop overwrites deny within the list, while the two transformations are both kept because only
  // disruptive actions replace each other.
  EXPECT_EQ(ActionNames(*r[3]), (V{"log", "auditlog", "drop", "t", "t"}));
  // This rule has no action list at all, so not even the defaults are merged.
  EXPECT_TRUE(ActionNames(*r[4]).empty());
  // No default list for phase 1: the rule keeps block as written.
  EXPECT_EQ(ActionNames(*r[5]), (V{"block"}));
}

// Default lists are stored as text and checked when a rule is compiled. Each case therefore needs
// a rule after it, and the error is reported for secrule rather than for the directive that holds
// the mistake.
TEST(Parser, DefaultActionErrors) {
  struct Case {
    std::string_view defaults, want;
  };
  const Case cases[] = {
      {"SecDefaultAction \"phase:2,log,id:3,pass\"",
       "SecDefaultAction must not contain metadata actions: phase:2,log,id:3,pass"},
      {"SecDefaultAction \"phase:2,t:lowercase,pass\"",
       "SecDefaultAction must not contain transformation actions: phase:2,t:lowercase,pass"},
      {"SecDefaultAction \"log,pass\"", "SecDefaultAction must contain a phase"},
      {"SecDefaultAction \"phase:2,log\"",
       "SecDefaultAction must contain a disruptive action: phase:2,log"},
      {"SecDefaultAction \"phase:2,pass\"\nSecDefaultAction \"phase:2,deny\"",
       "SecDefaultAction already defined for this phase: phase:2,deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaults);
    EXPECT_EQ(BuildError(std::string(c.defaults) + "\nSecRule ARGS \"@rx a\" \"id:1\""),
              DirectiveError("secrule", c.want));
  }
  // The success case: block resolves to the configured deny. That deny was held back during
  // merging, so it comes after status although it was written before it.
  auto waf = BuildText(
      "SecDefaultAction \"phase:1,log,deny,status:403\"\n"
      "SecRule ARGS \"@rx a\" \"id:1,phase:1,block\"");
  ASSERT_TRUE(waf.has_value());
  EXPECT_EQ(ActionNames(*(*waf)->rules.GetRules()[0]),
            (std::vector<std::string>{"log", "status", "deny"}));
}

// One build covers continued lines, a glob Include, a chain that crosses files and a backtick
// block, since these depend on shared parser state.
TEST(Parser, LinesBlocksAndChains) {
  auto fs = std::make_shared<MemFS>();
  fs->files["/etc/app/main.conf"] =
      "# comment\n"
      "SecRule ARGS \\\n"
      "\n"
      "  # between\n"
      "  \"@rx a\" \\\n"
      "  \"id:1,chain\"\n"
      "Include rules/*.conf\n"
      "SecAction \"id:9,pass\"\n";
  // Read right after a rule that ends in chain, so it becomes that rule's child. The CRLF ending
  // must not get into the raw text.
  fs->files["/etc/app/rules/a.conf"] = "SecRule ARGS \"@rx b\" \"t:lowercase\"\r\n";
  // The comment inside the block is skipped. The marker sits between a chain rule and the rule
  // that would otherwise become its child.
  fs->files["/etc/app/rules/b.conf"] =
      "SecDataset ips `\n10.0.0.1\n# no\n`\n"
      "SecRule ARGS \"@rx c\" \"id:2,chain\"\n"
      "SecMarker M\n"
      "SecRule ARGS \"@rx d\" \"id:3\"\n";
  auto waf = NewWAF(Config()
                        .WithRegistry(&testing::FakeRegistry())
                        .WithRootFS(fs)
                        .WithDirectivesFromFile("/etc/app/main.conf"));
  ASSERT_TRUE(waf.has_value()) << waf.error().text();
  const auto& r = (*waf)->rules.GetRules();
  // Rule 1 with its child counts once, followed by rule 2, the marker, rule 3 and rule 9.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]->Line(), 6);
  ASSERT_NE(r[0]->Chain(), nullptr);
  EXPECT_EQ(r[0]->Chain()->File(), "/etc/app/rules/a.conf");
  EXPECT_EQ(r[0]->Chain()->ParentID(), 1);
  // A chain child has its phase reset to 0 after its actions are compiled.
  EXPECT_EQ(r[0]->Chain()->Phase(), 0);
  // The parent carries the text of the whole chain, each part joined by a space and a newline.
  EXPECT_EQ(r[0]->Raw(),
            "SecRule ARGS \"@rx a\" \"id:1,chain\" \nSecRule ARGS \"@rx b\" \"t:lowercase\"");
  EXPECT_EQ(r[1]->ID(), 2);
  EXPECT_EQ(r[1]->Chain(), nullptr);  // the marker prevents chaining
  EXPECT_EQ(r[2]->SecMark(), "M");
  EXPECT_EQ(r[4]->ID(), 9);
  EXPECT_EQ(r[4]->File(), "/etc/app/main.conf");
  EXPECT_EQ(r[4]->Line(), 8);
}

// Each file triggers one limit or end-of-input case of the reader, and the full prefixes show
// which level reported it.
TEST(Parser, FileErrors) {
  auto fs = std::make_shared<MemFS>();
  fs->files["/r/long.conf"] =
      "SecAction \"id:1,pass\"\nSecAction \"id:2,pass," + std::string(70000, 'x') + "\"\n";
  fs->files["/r/open.conf"] = "SecDataset x `\na\n";
  fs->files["/r/tail.conf"] = "SecAction \"id:1,pass\"\nSecAction \"id:2,pass\" \\";
  // Nothing detects the cycle itself; the limit on Include lines ends the recursion.
  fs->files["/r/self.conf"] = "Include /r/self.conf\n";
  fs->files["/r/empty.conf"] = "Include /r/none/*.conf\n";
  auto build = [&](std::string path) {
    return NewWAF(Config()
                      .WithRegistry(&testing::FakeRegistry())
                      .WithRootFS(fs)
                      .WithDirectivesFromFile(path));
  };
  auto long_line = build("/r/long.conf");
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().text(),
            "invalid WAF config from file: failed to parse string: /r/long.conf:2: line longer "
            "than 65535 bytes");
  EXPECT_EQ(build("/r/open.conf").error().text(),
            "invalid WAF config from file: failed to parse string: backticks left open");
  auto tail = build("/r/tail.conf");
  ASSERT_TRUE(tail);
  // The second statement ends in a backslash and still waits for a continuation when the text
  // ends, so only the first one counts.
  EXPECT_EQ((*tail)->rules.Count(), 1u);
  auto self = build("/r/self.conf");
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().text().ends_with("cannot include more than 100 files"));
  // Each level of inclusion adds its own prefix.
  EXPECT_TRUE(self.error().text().starts_with(
      "invalid WAF config from file: failed to parse string: failed to parse string: "));
  // A pattern that matches nothing is accepted, unlike the missing plain file checked next.
  EXPECT_TRUE(build("/r/empty.conf").has_value());
  EXPECT_EQ(build("/r/missing.conf").error().text(),
            "invalid WAF config from file: failed to readfile: open /r/missing.conf: no such file "
            "or directory");
}

// An operator whose rule set fails to load is told the file and line, however deep the include.
TEST(Parser, FailureLocation) {
  auto fs = std::make_shared<MemFS>();
  fs->files["/r/main.conf"] = "SecAction \"id:1,pass\"\n\nInclude /r/d/*.conf\n";
  fs->files["/r/d/10-ok.conf"] = "SecAction \"id:2,pass\"\n";
  fs->files["/r/d/20-typo.conf"] = "# comment\nSecAction \"id:3,pass\"\nSecRuel ARGS \"@rx x\"\n";
  fs->files["/r/inc-missing.conf"] = "\nInclude /r/missing.conf\n";
  struct Case {
    std::string top;
    std::string file;
    int line;
  };
  // In the second case the missing file is never parsed, so the position falls back to the Include
  // line. In the third, reading fails before any text is parsed, so nothing is recorded.
  const Case cases[] = {
      {"/r/main.conf", "/r/d/20-typo.conf", 3},
      {"/r/inc-missing.conf", "/r/inc-missing.conf", 2},  // the Include that names it
      {"/r/missing.conf", "", 0},                         // no file was being read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    // Declared inside the loop so that a position left by one case cannot satisfy the next.
    BuildFailure where;
    auto waf = NewWAF(Config()
                          .WithRegistry(&testing::FakeRegistry())
                          .WithRootFS(fs)
                          .WithDirectivesFromFile(c.top),
                      &where);
    ASSERT_FALSE(waf);
    EXPECT_EQ(where.file, c.file);
    EXPECT_EQ(where.line, c.line);
  }
  BuildFailure where;
  auto inline_text = NewWAF(Config()
                                .WithRegistry(&testing::FakeRegistry())
                                .WithDirectives("SecAction \"id:1,pass\"\nBogus x\n"),
                            &where);
  ASSERT_FALSE(inline_text);
  EXPECT_EQ(where.file, "_inline_");
  EXPECT_EQ(where.line, 2);
}

// Checks which rules a directive selects. The marker counts as a rule with ID 0, which explains
// the 0 in the expected lists.
TEST(Directives, RemoveAndUpdate) {
  const std::string rules =
      "SecAction \"id:5,pass\"\nSecAction \"id:10,pass,tag:a\"\nSecAction \"id:15,pass,msg:'m'\"\n"
      "SecAction \"id:20,pass\"\nSecAction \"id:21,pass,tag:A\"\nSecMarker X\n";
  auto ids = [](const std::shared_ptr<WAF>& w) {
    std::vector<int> out;
    for (const auto& r : w->rules.GetRules()) out.push_back(r->ID());
    return out;
  };
  struct Case {
    std::string directive;
    std::vector<int> want;
    std::string error;
  };
  // Ranges include both ends: "5 10-20" removes 5, 10, 15 and 20. Tags are compared with case, so
  // tag A on rule 21 survives removing a. A single unknown id is an error, while a range that
  // matches nothing is accepted.
  const Case cases[] = {
      {"SecRuleRemoveById 5 10-20", {21, 0}, ""},
      {"SecRuleRemoveById -5", {}, "SecRuleRemoveById: invalid negative id: -5"},
      {"SecRuleRemoveById 20-10", {}, "invalid range: 20-10"},
      {"SecRuleRemoveByTag a", {5, 15, 20, 21, 0}, ""},
      {"SecRuleRemoveByMsg m", {5, 10, 20, 21, 0}, ""},
      {"SecRuleUpdateTargetById 99 ARGS", {}, "SecRuleUpdateTargetById: rule \"99\" not found"},
      {"SecRuleUpdateTargetById 30-40 ARGS", {5, 10, 15, 20, 21, 0}, ""},
      {"SecRuleUpdateTargetById 5", {}, "syntax error: SecRuleUpdateTargetById id \"VARIABLES\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    // The added rule with id 1 comes after the directive and shows that it acts only on rules
    // already read.
    auto w = BuildText(rules + c.directive + "\nSecAction \"id:1,pass\"");
    if (!c.error.empty()) {
      ASSERT_FALSE(w);
      std::string word = c.directive.substr(0, c.directive.find(' '));
      // Errors name the directive in lower case, whereas the cause keeps its usual spelling.
      for (auto& ch : word) ch = static_cast<char>(tolower(ch));
      EXPECT_EQ(w.error().text(), DirectiveError(word, c.error));
      continue;
    }
    ASSERT_TRUE(w) << w.error().text();
    auto want = c.want;
    want.push_back(1);  // later rules are never affected
    EXPECT_EQ(ids(*w), want);
  }

  auto w = BuildText(
      "SecRule ARGS \"@rx a\" \"id:7,deny,msg:'old'\"\nSecRule ARGS \"@rx a\" \"id:8\"\n"
      "SecRuleUpdateActionById 7 \"msg:'new',pass\"\n"
      "SecRuleUpdateTargetById 7-8 !ARGS:foo\n");
  ASSERT_TRUE(w) << w.error().text();
  const auto& r = (*w)->rules.GetRules();
  EXPECT_EQ(r[0]->Msg(), "new");
  // The update adds pass after the existing deny. Replacement works within one action list only,
  // and no defaults are merged a second time.
  EXPECT_EQ(ActionNames(*r[0]), (std::vector<std::string>{"log", "auditlog", "deny", "pass"}));
  // The range 7-8 attaches the exclusion to the ARGS entry of both rules.
  EXPECT_EQ(r[0]->Variables()[0].exceptions.size(), 1u);
  EXPECT_EQ(r[1]->Variables()[0].exceptions.size(), 1u);
}

// One line per setting; an empty error means the line must be accepted.
TEST(Directives, SettingsTable) {
  struct Case {
    std::string line, error;
  };
  // Some values fail in different layers. Log level 10 parses but is not a valid level, while 200
  // does not even fit the parsed integer type. Directory modes are octal, so 0750 is accepted and
  // 0800 fails on the digit 8.
  const Case cases[] = {
      {"SecRequestBodyAccess maybe", "syntax error: [on/off]"},
      {"SecRequestBodyAccess", "expected options"},
      {"SecAuditLogDirMode 0750", ""},
      {"SecAuditLogDirMode 0800", "strconv.ParseInt: parsing \"0800\": invalid syntax"},
      {"SecDebugLogLevel 10", "invalid log level"},
      {"SecDebugLogLevel -1", "invalid log level"},
      {"SecDebugLogLevel 9", ""},
      {"SecDebugLogLevel 200", "strconv.ParseInt: parsing \"200\": value out of range"},
      {"SecRequestBodyLimitAction Nope",
       "syntax error: SecRequestBodyLimitAction [Reject/ProcessPartial]"},
      {"SecResponseBodyLimitAction processpartial", ""},
      {"SecResponseBodyMimeTypesClear x", "unexpected options"},
      {"SecArgumentsLimit 0", "argument limit should be bigger than 0"},
      {"SecAuditLogParts ABZZ", "invalid audit log parts \"ABZZ\""},
      {"SecAuditEngine x", "invalid audit engine status: x"},
      {"SecAuditLogType nope", "invalid logger \"nope\""},
      {"SecAuditLogFormat nope", "invalid formatter \"nope\""},
      {"SecRemoteRules https://x", "not implemented"},
      {"SecRemoteRulesFailAction maybe", "unknown option"},
      {"SecDataset nameonly", "syntax error: SecDataset name `\n...\n`"},
      {"SecUploadDir /nonexistent-dir",
       "filesystem access check: create file: open /nonexistent-dir/checkfsfile"},
      {"SecCollectionTimeout 600", ""},
      {"SecTmpDir /anything", ""},
      {"SECRULEENGINE DETECTIONONLY", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string err = BuildError(c.line);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      std::string word = c.line.substr(0, c.line.find(' '));
      for (auto& ch : word) ch = static_cast<char>(tolower(ch));
      // Only the start is compared, because the upload directory case is followed by an error text
      // from the system.
      EXPECT_TRUE(err.starts_with(DirectiveError(word, c.error))) << err;
    }
  }
  // The double space between the two types must give an empty entry, and defining the same dataset
  // twice must not fail.
  auto w = BuildText(
      "SecAuditLogDirMode 0750\nSecResponseBodyMimeType text/html  text/plain\n"
      "SecDataset d `\na\n`\nSecDataset d `\nb\n c \n`\n");
  ASSERT_TRUE(w);
  // The expected value is an octal literal, which confirms the base used for parsing.
  EXPECT_EQ((*w)->audit_log_writer_config.dir_mode, 0750u);
  EXPECT_EQ((*w)->response_body_mime_types,
            (std::vector<std::string>{"text/html", "", "text/plain"}));
}

// The same switch lets a SecRule with an unknown operator pass but still reports a faulty
// SecAction.
TEST(Directives, IgnoreCompilationErrorsOnlyForSecRule) {
  EXPECT_EQ(BuildError("SecIgnoreRuleCompilationErrors On\nSecRule ARGS \"@nope x\" \"id:1\""), "");
  EXPECT_EQ(BuildError("SecIgnoreRuleCompilationErrors On\nSecAction \"id:1,bogus\""),
            DirectiveError("secaction", "invalid action \"bogus\""));
  // A repeated id is refused even when both rules are otherwise valid.
  EXPECT_EQ(BuildError("SecAction \"id:1,pass\"\nSecAction \"id:1,pass\""),
            DirectiveError("secaction", "there is a another rule with id 1"));
}

}  // namespace
}  // namespace tessark
