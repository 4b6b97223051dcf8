/*
 * Exercises the rule actions one at a time, without a running engine, by giving them fakes that
 * record what they are told. A test looks an action up by name in a freshly filled registry, calls
 * Init with the argument text, and then usually Evaluate. Init writes its results into a FakeRule,
 * while Evaluate acts on a FakeTx, whose setters store the requested change. Collections and
 * macros are the real ones, and writes to persistent collections end up as text lines in a
 * RecordingEngine. Since state carries over inside a FakeTx, the steps of a test often depend on
 * the ones before them.
 */
#include "tessark/internal/actions/actions.h"

#include <gtest/gtest.h>

#include "tessark/collections.h"
#include "tessark/debuglog.h"
#include "tessark/macro.h"
#include "tessark/transaction_variables.h"

namespace tessark::actions {
namespace {

// The rule under construction, recording what the actions set.
class FakeRule : public RuleBuilder {
 public:
  // Zero means "not given" for id, parent and status. Evaluate reads these back: with status 0 a
  // deny falls back to 403, and with id 0 the parent's id is reported.
  int id = 0, parent = 0, status = 0, maturity = 0;
  std::vector<std::string> tags, transformations;
  std::shared_ptr<const Macro> msg, logdata;
  bool log = false, audit = false, capture = false, multi = false, chain = false;
  RulePhase phase = 2;
  RuleSeverity severity = RuleSeverity::kEmergency;
  std::string rev, ver;

  int ID() const override { return id; }
  int ParentID() const override { return parent; }
  int Status() const override { return status; }
  std::span<const std::string> Tags() const override { return tags; }
  std::string_view SecMark() const override { return {}; }
  int Accuracy() const override { return 0; }
  std::string_view File() const override { return {}; }
  int Line() const override { return 0; }
  int Maturity() const override { return maturity; }
  std::string_view Operator() const override { return {}; }
  RulePhase Phase() const override { return phase; }
  std::string_view Raw() const override { return {}; }
  std::string_view Revision() const override { return rev; }
  RuleSeverity Severity() const override { return severity; }
  std::string_view Version() const override { return ver; }
  // The macro stays null until a msg action has run, so a rule without one must yield empty text
  // here instead of dereferencing it.
  std::string_view Msg() const override { return msg ? std::string_view(msg->String()) : ""; }

  void SetID(int v) override { id = v; }
  void SetMsg(std::shared_ptr<const Macro> m) override { msg = std::move(m); }
  void SetLogData(std::shared_ptr<const Macro> m) override { logdata = std::move(m); }
  void SetCapture(bool on) override { capture = on; }
  void SetSeverity(RuleSeverity s) override { severity = s; }
  void SetPhase(RulePhase p) override { phase = p; }
  void SetRevision(std::string_view v) override { rev = v; }
  void SetVersion(std::string_view v) override { ver = v; }
  void SetMaturity(int m) override { maturity = m; }
  void AddTag(std::string_view t) override { tags.emplace_back(t); }
  // Sets the audit flag along with the log flag, while SetAudit touches only its own. This
  // coupling is what makes the order of log and audit actions matter: "noauditlog" then "log" ends
  // with both on.
  void SetLog(bool on) override { log = audit = on; }
  void SetAudit(bool on) override { audit = on; }
  void SetMultiMatch(bool on) override { multi = on; }
  void SetHasChain(bool on) override { chain = on; }
  void SetDisruptiveStatus(int s) override { status = s; }
  vigil::Status AddTransformation(std::string_view name, Transformation) override {
    // Keeps only the name and drops the function, so tests can check which transformations a rule
    // collected but not what they do.
    transformations.emplace_back(name);
    return {};
  }
  void ClearTransformations() override { transformations.clear(); }
};

// Log sink that keeps a copy of each line. Has looks for a substring in everything written so far,
// so a text that an earlier step already logged also satisfies a later check on the same
// transaction.
struct Lines : debuglog::Output {
  std::vector<std::string> lines;
  void Write(std::string_view l) override { lines.emplace_back(l); }
  bool Has(std::string_view s) const {
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

// Records the calls the persistent collections forward.
struct RecordingEngine : PersistentEngine {
  // One entry per modifying call, in call order, as the operation followed by collection,
  // collection key, variable name and value. Reads are answered with empty results and leave no
  // entry.
  std::vector<std::string> calls;
  vigil::Result<std::vector<std::pair<std::string, std::string>>> All(std::string_view,
                                                                      std::string_view) override {
    return std::vector<std::pair<std::string, std::string>>{};
  }
  vigil::Result<std::string> Get(std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  vigil::Status Remove(std::string_view c, std::string_view k, std::string_view n) override {
    calls.push_back(fmt::format("Remove {} {} {}", c, k, n));
    return {};
  }
  vigil::Status Set(std::string_view c, std::string_view k, std::string_view n,
                    std::string_view v) override {
    calls.push_back(fmt::format("Set {} {} {} {}", c, k, n, v));
    return {};
  }
  vigil::Status SetTTL(std::string_view c, std::string_view k, std::string_view n, int s) override {
    calls.push_back(fmt::format("SetTTL {} {} {} {}", c, k, n, s));
    return {};
  }
  vigil::Status Sum(std::string_view c, std::string_view k, std::string_view n,
                    int64_t a) override {
    calls.push_back(fmt::format("Sum {} {} {} {}", c, k, n, a));
    return {};
  }
  vigil::Status Close() override { return {}; }
};

// Plays both roles an action sees: the transaction state, and the control interface reached
// through Control(), which returns the same object. Setters store their argument for the test to
// inspect; those with an empty body leave no trace.
class FakeTx : public TransactionState, public TransactionControl {
 public:
  FakeTx()
      : engine(std::make_shared<RecordingEngine>()),
        vars(engine),
        lines(std::make_shared<Lines>()),
        logger(debuglog::Logger().WithOutput(lines).WithLevel(debuglog::Level::kDebug)) {}

  // Declaration order matters: members are initialized in this order, vars is built from engine,
  // and logger is built from lines. Moving either source below its user would hand over an
  // uninitialized pointer.
  std::shared_ptr<RecordingEngine> engine;
  TransactionVariables vars;
  std::shared_ptr<Lines> lines;
  debuglog::Logger logger;
  std::vector<Interruption> interruptions;
  AllowType allow = AllowType::kUnset;
  int skip = 0;
  std::string skip_after;
  // Starts at 1 so that request-side ctl settings are still accepted; the end of the Ctl test
  // raises it to 2 to see them refused.
  RulePhase last_phase = 1;
  std::vector<const RuleMetadata*> rules;
  std::vector<int> removed;
  std::vector<std::string> removed_targets;
  // Optional, so that a setter that was never called can be told from one called with false. An
  // unknown toggle leaves it empty, while "Off" stores false.
  std::optional<bool> req_access, force_req;
  std::optional<int64_t> req_limit;
  std::string req_processor;
  std::optional<RuleEngineStatus> engine_status;
  std::optional<debuglog::Level> level;

  // TransactionState
  void CaptureField(int, std::string_view) override {}
  bool Capturing() const override { return false; }
  // Lookups go to the real variables, so a value written by setvar can be read back through vars
  // and used by a later macro.
  collection::Collection* Collection(RuleVariable v) override { return vars.Lookup(v); }
  const debuglog::Logger& DebugLogger() const override { return logger; }
  std::string_view ID() const override { return "tx"; }
  void Interrupt(const Interruption& it) override { interruptions.push_back(it); }
  RulePhase LastPhase() const override { return last_phase; }
  TransactionVariables& Variables() override { return vars; }
  TransactionControl& Control() override { return *this; }
  // TransactionControl
  void SetAllowType(AllowType t) override { allow = t; }
  void SetSkip(int n) override { skip = n; }
  void SetSkipAfter(std::string_view m) override { skip_after = m; }
  std::vector<const RuleMetadata*> Rules() const override { return rules; }
  void RemoveRuleByID(int id) override { removed.push_back(id); }
  void RemoveRuleTargetByID(int id, RuleVariable v, std::string_view key) override {
    // Recorded as "id NAME:key", for example "120 ARGS:password", which shows the key after the
    // action has processed it.
    removed_targets.push_back(fmt::format("{} {}:{}", id, variables::Name(v), key));
  }
  void SetRuleEngine(RuleEngineStatus s) override { engine_status = s; }
  void SetAuditEngine(AuditEngineStatus) override {}
  void SetAuditLogParts(const AuditLogParts&) override {}
  void SetForceRequestBodyVariable(bool on) override { force_req = on; }
  void SetRequestBodyAccess(bool on) override { req_access = on; }
  void SetRequestBodyLimit(int64_t l) override { req_limit = l; }
  void SetForceResponseBodyVariable(bool) override {}
  void SetResponseBodyAccess(bool) override {}
  void SetResponseBodyLimit(int64_t) override {}
  void SetRequestBodyProcessor(std::string_view n) override { req_processor = n; }
  void SetResponseBodyProcessor(std::string_view) override {}
  void SetDebugLogLevel(debuglog::Level l) override { level = l; }
};

class ActionsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a transformation registered by one
  // test is not visible in the others.
  void SetUp() override { Register(registry_); }

  // Looks the action up and initializes it on the given rule. An unknown name fails the test and
  // yields null; a failed Init also fails the test, but the action is still returned.
  std::unique_ptr<Action> Make(std::string_view name, std::string_view arg, FakeRule& rule) {
    auto a = Get(registry_, name);
    EXPECT_TRUE(a) << name;
    if (!a) return nullptr;
    auto st = (*a)->Init(rule, arg);
    EXPECT_TRUE(st) << name << ":" << arg << " -> " << (st ? "" : st.error().text());
    return std::move(*a);
  }
  // Returns the error text from either the lookup or Init, and an empty string on success, which
  // lets one table hold both rejected and accepted arguments. The rule is new on each call, so
  // table rows cannot influence one another.
  std::string InitError(std::string_view name, std::string_view arg) {
    FakeRule rule;
    auto a = Get(registry_, name);
    if (!a) return a.error().text();
    auto st = (*a)->Init(rule, arg);
    return st ? "" : st.error().text();
  }
  // Runs a setvar-like action on the transaction.
  void Run(std::string_view name, std::string_view arg, FakeTx& tx, int rule_id = 1) {
    // The rule is discarded after the call, so consecutive runs share state through the
    // transaction and not through the rule.
    FakeRule rule;
    rule.id = rule_id;
    auto a = Make(name, arg, rule);
    if (a) a->Evaluate(rule, tx);
  }
  // The marker keeps a missing variable distinct from one that holds an empty string.
  std::string TX(FakeTx& tx, std::string_view key) {
    const std::string* v = tx.vars.TX().First(key);
    return v ? *v : "<unset>";
  }

  Registry registry_;
};

// Checks that lookup ignores case, as with "SkipAfter" and "MULTIMATCH", and that the error for an
// unknown name quotes it as written, not lower-cased.
TEST_F(ActionsTest, RegistryAndTypes) {
  struct Case {
    std::string_view name;
    ActionType type;
  };
  const Case cases[] = {
      {"allow", ActionType::kDisruptive},
      {"block", ActionType::kDisruptive},
      {"chain", ActionType::kFlow},
      {"ctl", ActionType::kNondisruptive},
      {"id", ActionType::kMetadata},
      {"status", ActionType::kData},
      {"SkipAfter", ActionType::kFlow},
      {"MULTIMATCH", ActionType::kNondisruptive},
      {"logdata", ActionType::kNondisruptive},
  };
  for (const auto& c : cases) {
    auto a = Get(registry_, c.name);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ((*a)->Type(), c.type) << c.name;
  }
  EXPECT_EQ(Get(registry_, "Nope").error().text(), "invalid action \"Nope\"");
  EXPECT_TRUE(registry_.GetAction("DENY"));
}

TEST_F(ActionsTest, InitErrors) {
  struct Case {
    std::string_view name, arg, err;
  };
  // Messages are compared in full, so their differences count. A bad number in id gives the
  // parser's text unchanged, while status puts "invalid argument: " before it. An empty maturity
  // reaches the number parser, whereas an empty id is reported as missing. Quotes are stripped
  // before the emptiness check, so msg with just a pair of quotes also counts as missing. Names of
  // ctl settings are case-sensitive, unlike action names.
  const Case cases[] = {
      {"id", "0", "invalid id argument, 0 must be positive"},
      {"id", "12a", "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"id", "", "missing arguments"},
      {"maturity", "10", "invalid argument, 10 should be between 1 and 9"},
      {"maturity", "", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"msg", "\"\"", "missing arguments"},
      {"rev", "", "missing arguments"},
      {"severity", "8", "invalid severity: 8"},
      {"phase", "", "missing arguments"},
      {"status", "abc", "invalid argument: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"log", "x", "unexpected arguments"},
      {"exec", "/bin/sh", "unexpected arguments"},
      {"deny", "x", "unexpected arguments"},
      {"block", "x", "unexpected arguments"},
      {"pass", "x", "unexpected arguments"},
      {"drop", "x", "unexpected arguments"},
      {"allow", "Phase", "invalid argument \"Phase\""},
      {"redirect", "", "missing arguments"},
      {"skip", "0", "invalid argument, 0 must be greater than 1"},
      {"skipAfter", "''", "missing arguments"},
      {"t", "nosuch", "invalid transformation name \"nosuch\""},
      {"setvar", "", "missing arguments"},
      {"setvar", "ARGS.x=1",
       "setvar: invalid editable collection, supported collections are: TX, USER, GLOBAL, "
       "RESOURCE, SESSION, IP"},
      {"setvar", "tx. =1", "invalid arguments, expected syntax {key}={value}"},
      {"setvar", "tx.a=", "empty data"},
      {"expirevar", "ip.block=0", "invalid TTL, must be a positive integer"},
      {"expirevar", "ip.block=abc", "invalid TTL, must be a positive integer"},
      {"expirevar", "ip.block", "missing TTL value"},
      {"expirevar", "args.x=5",
       "invalid collection, supported collections are: TX, USER, GLOBAL, RESOURCE, SESSION, IP"},
      {"initcol", "tx=abc", "initcol: collection TX is not persistent"},
      {"initcol", "foo=abc", "initcol: collection foo is not valid"},
      {"initcol", "", "invalid arguments, expected syntax {action}:{key}={value}"},
      {"setenv", "=x", "missing env key"},
      {"setenv", "A=", "missing env value"},
      {"setenv", "A", "invalid arguments, expected syntax {action}:{key}={value}"},
      {"ctl", "ruleEngine", "invalid syntax"},
      {"ctl", "ruleremovebyid=1", "unknown ctl action \"ruleremovebyid\""},
      // Accepted.
      {"skip", "1", ""},
      {"exec", "", ""},
      {"status", "0", ""},
      {"expirevar", "tx.x=10", ""},
      {"ctl", "hashEngine=On", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitError(c.name, c.arg), c.err) << c.name << ":" << c.arg;
  }
}

// Covers actions whose work is done in Init alone, so nothing here is evaluated. Actions applied
// to the same rule accumulate.
TEST_F(ActionsTest, RuleShaping) {
  FakeRule r;
  Make("id", "7", r);
  Make("msg", "\"quoted text\"", r);
  Make("tag", "a", r);
  Make("tag", "a", r);
  Make("maturity", "3", r);
  Make("severity", "CRITICAL", r);
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.Msg(), "quoted text");
  // A repeated tag is kept twice, in order; the tag action does not remove duplicates.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(r.severity, RuleSeverity::kCritical);

  struct Order {
    std::vector<std::string_view> actions;
    bool log, audit;
  };
  // The later action wins. "log" turns auditing on and "noauditlog" then turns it off, but in the
  // reverse order "log" turns it on again. "nolog" clears both, after which "auditlog" restores
  // only auditing.
  const Order orders[] = {
      {{"log", "noauditlog"}, true, false},
      {{"noauditlog", "log"}, true, true},
      {{"nolog", "auditlog"}, false, true},
  };
  for (const auto& o : orders) {
    FakeRule rule;
    for (auto a : o.actions) Make(a, "", rule);
    EXPECT_EQ(rule.log, o.log);
    EXPECT_EQ(rule.audit, o.audit);
  }

  // t:none clears; t:None is a name like any other (and unknown here).
  FakeRule t;
  // Has to come before the first t action, since Init looks the name up in the registry. The
  // function returns its input unchanged, as it is never run here.
  registry_.RegisterTransformation(
      "lowercase", [](std::string_view in, std::string&) -> vigil::Result<TransformationOutput> {
        return TransformationOutput{in, false};
      });
  Make("t", "lowercase", t);
  // Transformation lookup ignores case, so this finds "lowercase". The special word "none" is
  // matched exactly, which is why "None" further down goes to the lookup and fails there.
  Make("t", "LowerCase", t);
  Make("t", "none", t);
  EXPECT_TRUE(t.transformations.empty());
  Make("t", "lowercase", t);
  EXPECT_EQ(t.transformations, (std::vector<std::string>{"lowercase"}));
  EXPECT_EQ(InitError("t", "None"), "invalid transformation name \"None\"");
}

TEST_F(ActionsTest, DisruptiveAndFlow) {
  struct Case {
    std::string_view action, arg;
    int status, parent;
    Interruption want;
  };
  // Shows how the reported status is chosen. Deny uses the rule's status, or 403 when it is 0.
  // Redirect keeps 301 but replaces both 308 and 0 with 302. Drop reports 0.
  const Case cases[] = {
      {"deny", "", 0, 0, {5, "deny", 403, ""}},
      {"deny", "", 406, 0, {5, "deny", 406, ""}},
      {"drop", "", 0, 0, {5, "drop", 0, ""}},
      {"redirect", "http://x/", 301, 0, {5, "redirect", 301, "http://x/"}},
      {"redirect", "http://x/", 308, 0, {5, "redirect", 302, "http://x/"}},
      {"redirect", "http://x/", 0, 0, {5, "redirect", 302, "http://x/"}},
      // A chained rule without an id of its own reports its head's.
      {"deny", "", 0, 9, {9, "deny", 403, ""}},
  };
  for (const auto& c : cases) {
    FakeTx tx;
    FakeRule rule;
    // Exactly one of the two ids is nonzero. With parent 9 the rule's own id is 0 and the
    // interruption must carry 9; with parent 0 it carries 5.
    rule.id = c.parent ? 0 : 5;
    rule.parent = c.parent;
    rule.status = c.status;
    auto a = Make(c.action, c.arg, rule);
    a->Evaluate(rule, tx);
    ASSERT_EQ(tx.interruptions.size(), 1u);
    EXPECT_EQ(tx.interruptions[0], c.want) << c.action << " " << c.status;
  }

  // The redirect target is expanded when the rule matches.
  FakeTx tx;
  FakeRule rule;
  rule.id = 1;
  // Initialized before tx.a exists, so an expansion done in Init could not produce the 42 expected
  // below.
  auto redirect = Make("redirect", "http://x/?id=%{tx.a}", rule);
  tx.vars.TX().Set("a", {"42"});
  redirect->Evaluate(rule, tx);
  EXPECT_EQ(tx.interruptions.at(0).data, "http://x/?id=42");

  Make("allow", "request", rule)->Evaluate(rule, tx);
  EXPECT_EQ(tx.allow, AllowType::kRequest);
  Make("allow", "", rule)->Evaluate(rule, tx);
  EXPECT_EQ(tx.allow, AllowType::kAll);
  Make("skip", "3", rule)->Evaluate(rule, tx);
  EXPECT_EQ(tx.skip, 3);
  Make("skipAfter", "'END'", rule)->Evaluate(rule, tx);
  EXPECT_EQ(tx.skip_after, "END");
  EXPECT_TRUE(tx.lines->Has("Starting secmarker"));
  // Neither action may interrupt, so the count stays at the 1 left by the redirect above.
  Make("pass", "", rule)->Evaluate(rule, tx);
  Make("block", "", rule)->Evaluate(rule, tx);
  EXPECT_EQ(tx.interruptions.size(), 1u);
}

// The steps build on one another through the same transaction, so reordering them changes the
// expected values.
TEST_F(ActionsTest, SetVarOnTX) {
  FakeTx tx;
  // A missing variable counts as 0 for arithmetic: +5 gives 5, another +5 gives 10, and -2 then
  // gives 8.
  Run("setvar", "tx.score=+5", tx);
  EXPECT_EQ(TX(tx, "score"), "5");
  Run("setvar", "tx.score=+5", tx);
  EXPECT_EQ(TX(tx, "score"), "10");
  Run("setvar", "tx.score=-2", tx);
  EXPECT_EQ(TX(tx, "score"), "8");

  // Adding to a value that is not a number leaves it as it was and logs a message instead of
  // overwriting it.
  tx.vars.TX().Set("s", {"abc"});
  Run("setvar", "tx.s=+5", tx);
  EXPECT_EQ(TX(tx, "s"), "abc");
  EXPECT_TRUE(tx.lines->Has("Invalid value"));

  // When the text after the sign is not a number, the whole value is stored literally, sign
  // included. The next case differs: "+tx.c" names a variable without macro syntax, so nothing is
  // stored and the value is only logged.
  Run("setvar", "tx.a=+x", tx);
  EXPECT_EQ(TX(tx, "a"), "+x");
  Run("setvar", "tx.b=+tx.c", tx);
  EXPECT_EQ(TX(tx, "b"), "<unset>");
  EXPECT_TRUE(tx.lines->Has("+tx.c"));

  Run("setvar", "TX.Foo=1", tx);
  EXPECT_EQ(TX(tx, "foo"), "1");
  // Here tx.foo is 1 and tx.score is 8 from the steps above, and the text between the two macros
  // is kept, giving "1-8".
  Run("setvar", "tx.m=%{tx.foo}-%{tx.score}", tx);
  EXPECT_EQ(TX(tx, "m"), "1-8");
  Run("setvar", "!tx.foo", tx);
  EXPECT_EQ(TX(tx, "foo"), "<unset>");
  // Without "=" the variable is set to "1", as rule sets written for this language expect.
  Run("setvar", "tx.novalue", tx);
  EXPECT_EQ(TX(tx, "novalue"), "1");
  // Without "=" an existing value is replaced, not added to: the 8 becomes 1.
  Run("setvar", "tx.score", tx);
  EXPECT_EQ(TX(tx, "score"), "1");

  // expirevar compiles on TX but does nothing there.
  Run("expirevar", "tx.x=10", tx);
  EXPECT_TRUE(tx.lines->Has("collection in expirevar is not editable"));
}

TEST_F(ActionsTest, PersistentCollections) {
  FakeTx tx;
  Run("initcol", "ip=%{tx.addr}", tx);
  tx.vars.TX().Set("addr", {"10.0.0.1"});
  Run("initcol", "ip=%{tx.addr}", tx);
  // A signed number becomes a Sum with that delta, so the addition is left to the engine. "+one"
  // is not a number and is sent as a plain Set.
  Run("setvar", "ip.hits=+1", tx);
  Run("setvar", "ip.hits=+one", tx);
  Run("setvar", "IP.Blocked=-3", tx);
  Run("setvar", "!ip.a", tx);
  Run("setvar", "ip.flag", tx);
  Run("expirevar", "IP.Foo=60", tx);
  // The complete list is compared, so an extra call or a changed order fails. It also pins the
  // key's case: setvar lower-cases "Blocked", while expirevar passes "Foo" as written.
  EXPECT_EQ(tx.engine->calls, (std::vector<std::string>{
                                  "Sum IP 10.0.0.1 hits 1",
                                  "Set IP 10.0.0.1 hits +one",
                                  "Sum IP 10.0.0.1 blocked -3",
                                  "Remove IP 10.0.0.1 a",
                                  "Set IP 10.0.0.1 flag 1",
                                  "SetTTL IP 10.0.0.1 Foo 60",
                              }));
  EXPECT_TRUE(tx.lines->Has("initcol: initializing collection"));
}

TEST_F(ActionsTest, SetEnvNeverTouchesTheProcessEnvironment) {
  FakeTx tx;
  tx.vars.TX().Set("v", {"val"});
  // A precondition: if the variable already existed in the real environment, the same check after
  // setenv would prove nothing.
  ASSERT_EQ(::getenv("VIGIL_ACTIONS_TEST_ENV"), nullptr);
  Run("setenv", "VIGIL_ACTIONS_TEST_ENV=x-%{tx.v}", tx);
  EXPECT_EQ(::getenv("VIGIL_ACTIONS_TEST_ENV"), nullptr);
  EXPECT_EQ(tx.vars.Env().Get("vigil_actions_test_env"), (std::vector<std::string>{"x-val"}));
  // The values laid over the environment are shared by the whole process, not held by the
  // transaction, so this one remains after the test ends.
  auto env = ChildEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "VIGIL_ACTIONS_TEST_ENV=x-val"), env.end());
}

TEST_F(ActionsTest, Ctl) {
  FakeRule r100, r105, r120, r200;
  r100.id = 100;
  r105.id = 105;
  r120.id = 120;
  r120.tags = {"attack-sqli"};
  r200.id = 200;
  r200.msg = *Macro::New("Bad thing");
  FakeTx tx;
  // Holds plain pointers, so the rules must outlive the transaction's use of them; they are
  // declared before it in the same scope.
  tx.rules = {&r100, &r105, &r120, &r200};

  // A range selects from the transaction's rules, here 100 and 105. A single id is passed on even
  // if no rule has it, as 999 shows. The reversed range and "x" remove nothing and only log.
  Run("ctl", "ruleRemoveById=100-110", tx);
  Run("ctl", "ruleRemoveById=999", tx);
  Run("ctl", "ruleRemoveById=10-5", tx);
  Run("ctl", "ruleRemoveById=x", tx);
  Run("ctl", "ruleRemoveByTag=attack-sqli", tx);
  Run("ctl", "ruleRemoveByMsg=Bad thing", tx);
  EXPECT_EQ(tx.removed, (std::vector<int>{100, 105, 999, 120, 200}));
  EXPECT_TRUE(tx.lines->Has("Invalid range"));
  EXPECT_TRUE(tx.lines->Has("Invalid rule ID"));

  // A plain key is lower-cased, so "Password" is recorded as "password". A key between slashes is
  // a pattern and keeps its text.
  Run("ctl", "ruleRemoveTargetById=120;ARGS:Password", tx);
  Run("ctl", "ruleRemoveTargetByTag=attack-sqli;REQUEST_COOKIES:/^x/", tx);
  EXPECT_EQ(tx.removed_targets,
            (std::vector<std::string>{"120 ARGS:password", "120 REQUEST_COOKIES:/^x/"}));

  Run("ctl", "requestBodyAccess=yes", tx);
  // Tests that the optional is empty, meaning the setter was not called at all. The comparison
  // with false after "Off" needs a stored value and would fail on an empty one.
  EXPECT_FALSE(tx.req_access);
  EXPECT_TRUE(tx.lines->Has("Unknown toggle"));
  Run("ctl", "requestBodyAccess=Off", tx);
  EXPECT_EQ(tx.req_access, false);
  Run("ctl", "requestBodyProcessor=json", tx);
  EXPECT_EQ(tx.req_processor, "JSON");
  Run("ctl", "requestBodyLimit=12k", tx);
  EXPECT_TRUE(tx.lines->Has("Invalid limit"));
  Run("ctl", "forceRequestBodyVariable=On", tx);
  EXPECT_EQ(tx.force_req, true);
  Run("ctl", "ruleEngine=DetectionOnly", tx);
  EXPECT_EQ(tx.engine_status, RuleEngineStatus::kDetectionOnly);
  Run("ctl", "debugLogLevel=200", tx);
  EXPECT_TRUE(tx.lines->Has("Invalid log level"));
  Run("ctl", "debugLogLevel=9", tx);
  EXPECT_EQ(tx.level, debuglog::Level::kTrace);

  // Request-side settings are refused once the request body phase ran.
  tx.last_phase = 2;
  Run("ctl", "requestBodyAccess=On", tx);
  // Still false from the earlier "Off", so a setting that was wrongly let through would show up as
  // true.
  EXPECT_EQ(tx.req_access, false);
  EXPECT_TRUE(tx.lines->Has("Cannot change request body access after request headers phase"));
}

// The rule list is empty, so these errors come from the text alone. For "a-1" the parser's message
// quotes just "a", because the bounds are parsed separately.
TEST(RangeToInts, Errors) {
  EXPECT_EQ(RangeToInts({}, "").error().text(), "empty input");
  EXPECT_EQ(RangeToInts({}, "5-1").error().text(), "invalid range, start > end");
  EXPECT_EQ(RangeToInts({}, "a-1").error().text(),
            "strconv.ParseInt: parsing \"a\": invalid syntax");
}

}  // namespace
}  // namespace tessark::actions
