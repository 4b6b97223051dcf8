/*
 * Supplies small operators, actions, transformations, a body processor and an audit writer, all
 * registered by name in one shared registry. A factory there yields an object whose Init takes the
 * rule's argument; metadata and flag actions do their work at that point, while flow, disruptive
 * and setvar actions keep the argument and act on the transaction in Evaluate. Audit writers hold
 * no state of their own and append to the process-wide capture under its mutex. The registry is
 * filled before it is frozen, on first use.
 */
#include "tessark/testing/fake_plugins.h"

#include <new>

#include "pkg/base/text.h"
#include "pkg/regex/regex.h"
#include "tessark/macro.h"
#include "tessark/text.h"
#include "tessark/transaction_variables.h"

namespace tessark::testing {
namespace {

using vigil::Status;

// Regex operator that picks the cheaper path: a plain match when the transaction is not capturing,
// a submatch search otherwise. Both give the same kind of yes or no answer; only the second writes
// capture fields.
class Rx : public Operator {
 public:
  explicit Rx(vigil::regex::RegexPtr re) : re_(std::move(re)) {}
  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    if (!tx.Capturing()) return re_->Match(value);
    std::vector<std::optional<std::string_view>> groups;
    // The search is limited by kMaxCaptureGroups - 1, and a failed search returns before any
    // capture field is written.
    if (!re_->FindSubmatch(value, groups, kMaxCaptureGroups - 1)) return false;
    for (size_t i = 0; i < groups.size(); ++i) {
      // A group that took no part in the match has no value and is skipped, while the others keep
      // their index: with groups 0 and 2 set, fields 0 and 2 are written and 1 is not.
      if (groups[i]) tx.CaptureField(static_cast<int>(i), *groups[i]);
    }
    return true;
  }
  // Prefiltered like the library's rx, so that the core's tests walk that path too.
  const vigil::regex::Regex* Expression() const override { return re_.get(); }

 private:
  vigil::regex::RegexPtr re_;
};

// Integer comparison whose right-hand side is a macro, expanded anew at each evaluation because
// its text may depend on the transaction.
class Eq : public Operator {
 public:
  explicit Eq(std::shared_ptr<const Macro> m) : m_(std::move(m)) {}
  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    auto a = vigil::base::ParseInt(m_->Expand(tx), 10, 64);
    auto b = vigil::base::ParseInt(value, 10, 64);
    // Text that fails to parse counts as 0 on either side, so a value of "abc" equals an argument
    // of "0".
    return (a ? *a : 0) == (b ? *b : 0);
  }

 private:
  std::shared_ptr<const Macro> m_;
};

class Always : public Operator {
 public:
  bool Evaluate(TransactionState&, std::string_view) const override { return true; }
};

// Metadata and flags set at Init.
template <class F>
class InitAction : public Action {
 public:
  InitAction(ActionType t, F f) : t_(t), f_(std::move(f)) {}
  Status Init(RuleBuilder& rule, std::string_view arg) override { return f_(rule, arg); }
  void Evaluate(const RuleMetadata&, TransactionState&) const override {}
  ActionType Type() const override { return t_; }

 private:
  ActionType t_;
  F f_;
};

// Wraps a callable in a factory. Each call of the factory copies the callable into a new action,
// so one registration can serve many rules, and each lambda gives its own InitAction type.
template <class F>
ActionFactory MakeInit(ActionType t, F f) {
  return [t, f] { return std::make_unique<InitAction<F>>(t, f); };
}

// One class serves six action names and chooses its behaviour by comparing the stored name in
// Evaluate. "pass" and "block" match no branch there, so evaluating them leaves the transaction as
// it was.
class Disruptive : public Action {
 public:
  explicit Disruptive(std::string name) : name_(std::move(name)) {}
  Status Init(RuleBuilder&, std::string_view arg) override {
    arg_.assign(arg);
    return {};
  }
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) const override {
    // An ID of 0 means the rule has none of its own, so the interruption is reported under the
    // parent's ID.
    int id = rule.ID() != 0 ? rule.ID() : rule.ParentID();
    if (name_ == "deny") {
      // Status 0 stands for "not set": deny then uses 403 and redirect 302, whereas drop hands on
      // the 0 unchanged. A rule with status 429 and deny interrupts with 429.
      tx.Interrupt({id, "deny", rule.Status() != 0 ? rule.Status() : 403, ""});
    } else if (name_ == "drop") {
      tx.Interrupt({id, "drop", rule.Status(), ""});
    } else if (name_ == "redirect") {
      tx.Interrupt({id, "redirect", rule.Status() != 0 ? rule.Status() : 302, arg_});
    } else if (name_ == "allow") {
      // Whatever is neither "phase" nor "request", the empty argument included, selects kAll.
      AllowType t = arg_ == "phase"     ? AllowType::kPhase
                    : arg_ == "request" ? AllowType::kRequest
                                        : AllowType::kAll;
      tx.Control().SetAllowType(t);
    }
  }
  ActionType Type() const override { return ActionType::kDisruptive; }

 private:
  std::string name_;
  std::string arg_;
};

// Shared by the chain, skip and skipafter actions. The constructor flag separates skipafter, and
// Init tells the other two apart by whether there is an argument.
class Skip : public Action {
 public:
  explicit Skip(bool after) : after_(after) {}
  Status Init(RuleBuilder& rule, std::string_view arg) override {
    if (!after_ && arg == "") {
      rule.SetHasChain(true);  // "chain" shares this class with an empty argument
      chain_ = true;
      return {};
    }
    arg_.assign(arg);
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    // A chain did all its work in Init by flagging the rule, so nothing remains to be done per
    // transaction.
    if (chain_) return;
    if (after_) {
      tx.Control().SetSkipAfter(arg_);
    } else {
      // The count is parsed here and not in Init, so text that is no number gives a skip of 0
      // instead of an error when the rule is built.
      auto n = vigil::base::ParseInt(arg_, 10, 32);
      tx.Control().SetSkip(n ? static_cast<int>(*n) : 0);
    }
  }
  ActionType Type() const override { return ActionType::kFlow; }

 private:
  bool after_;
  bool chain_ = false;
  std::string arg_;
};

// setvar on TX only: "tx.name=value", "tx.name=+n", "!tx.name".
class SetVar : public Action {
 public:
  // Splits the argument once, so that Evaluate needs only the key, two flags and the value macro.
  // "TX.Score=+5" gives the key "score", add_ set and a macro for "5".
  Status Init(RuleBuilder&, std::string_view arg) override {
    std::string_view a = arg;
    if (a.starts_with("!")) {
      remove_ = true;
      a.remove_prefix(1);
    }
    size_t eq = a.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole text as the name.
    std::string_view name = a.substr(0, eq);
    if (!ToLower(name).starts_with("tx.")) return vigil::Fail("only tx is supported");
    key_ = ToLower(name.substr(3));
    if (eq != std::string_view::npos) {
      std::string_view v = a.substr(eq + 1);
      if (v.starts_with("+")) {
        add_ = true;
        v.remove_prefix(1);
      }
      // An empty value leaves value_ null, which Evaluate reads as the empty string; "tx.a=" and
      // "tx.a" therefore both store "".
      if (!v.empty()) {
        auto m = Macro::New(v);
        if (!m) return std::unexpected(m.error());
        value_ = *m;
      }
    }
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    auto& m = tx.Variables().TX();
    // Removal comes first and returns, so a value given along with "!" is ignored.
    if (remove_) {
      m.Remove(key_);
      return;
    }
    std::string v = value_ ? value_->Expand(tx) : "";
    if (add_) {
      const std::string* cur = m.First(key_);
      // A missing key starts from 0, as does a stored value that is not a number. With "10"
      // stored, "+5" writes "15"; with nothing stored it writes "5".
      auto a = cur ? vigil::base::ParseInt(*cur, 10, 64) : vigil::Result<int64_t>(0);
      auto b = vigil::base::ParseInt(v, 10, 64);
      v = std::to_string((a ? *a : 0) + (b ? *b : 0));
    }
    m.Set(key_, {v});
  }
  ActionType Type() const override { return ActionType::kNondisruptive; }

 private:
  bool remove_ = false;
  bool add_ = false;
  std::string key_;
  std::shared_ptr<const Macro> value_;
};

// Copies the body verbatim into the transaction's variables without parsing it. Requests also get
// their length recorded and have one way to be refused; responses have neither.
class EchoBodyProcessor : public BodyProcessor {
 public:
  Status ProcessRequest(BodyReader& r, TransactionVariables& vars,
                        const BodyProcessorOptions&) override {
    auto body = ReadAll(r);
    if (!body) return std::unexpected(body.error());
    // Only a body that is exactly "fail" is refused, and this happens before any variable is set.
    if (*body == "fail") return vigil::Fail("echo refused the body");
    vars.RequestBody().Set(*body);
    vars.RequestBodyLength().Set(std::to_string(body->size()));
    return {};
  }
  Status ProcessResponse(BodyReader& r, TransactionVariables& vars,
                         const BodyProcessorOptions&) override {
    auto body = ReadAll(r);
    if (!body) return std::unexpected(body.error());
    vars.ResponseBody().Set(*body);
    return {};
  }
};

// Keeps its results in the shared capture, so records and Init counts from different writer
// instances end up together. Each access takes the mutex, which lets writers run on several
// threads.
class CaptureWriter : public AuditLogWriter {
 public:
  Status Init(const AuditLogConfig&) override {
    std::lock_guard lock(FakeAuditCapture().mu);
    ++FakeAuditCapture().inits;
    return {};
  }
  Status Write(const AuditLog& log) override {
    std::lock_guard lock(FakeAuditCapture().mu);
    // The fields are copied out of the log, which is passed in by const reference and belongs to
    // the caller.
    FakeAuditCapture().records.push_back(
        {log.transaction.id, log.parts, log.messages, log.transaction});
    return {};
  }
  Status Close() override { return {}; }
};

using Output = vigil::Result<TransformationOutput>;

// Builds the result in the caller's buffer and works out the changed flag by comparing it with the
// input: "AbC" gives "abc" and true, "abc" gives "abc" and false.
Output Lowercase(std::string_view in, std::string& buf) {
  buf = ToLower(in);
  return TransformationOutput{buf, buf != in};
}

// Returns a slice of the input and leaves the buffer alone, so the input must outlive the use of
// the result. For " a b " b stops at 1 and e at 4, giving "a b" and true, since 3 differs from 5.
// Input of whitespace alone ends with b equal to e and yields an empty slice.
Output Trim(std::string_view in, std::string&) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = in.size();
  while (b < e && ws(in[b])) ++b;
  while (e > b && ws(in[e - 1])) --e;
  return TransformationOutput{in.substr(b, e - b), e - b != in.size()};
}

// Reports false although the value did change ("a" becomes "a!"), which exercises callers that go
// by the flag instead of comparing text.
Output QuietRewrite(std::string_view in, std::string& buf) {
  buf = std::string(in) + "!";
  return TransformationOutput{buf, false};
}

// Fails through the returned Result, in contrast to the exhausting transformation, which throws.
Output FailingTransformation(std::string_view, std::string&) {
  return std::unexpected(vigil::Error("transformation failed"));
}

// Runs out of memory on a value containing "boom", as a huge allocation would.
Output ExhaustingTransformation(std::string_view in, std::string&) {
  if (in.find("boom") != std::string_view::npos) throw std::bad_alloc();
  return TransformationOutput{in, false};
}

// Binds names to factories. Patterns and macros are compiled when an operator is created or an
// action initialised, so a malformed one surfaces as an error there and not during a transaction.
void Fill(Registry& r) {
  using T = ActionType;
  r.RegisterOperator("rx",
                     [](const OperatorOptions& o) -> vigil::Result<std::unique_ptr<Operator>> {
                       auto re = vigil::regex::Regex::Compile(o.arguments);
                       if (!re) return std::unexpected(re.error());
                       return std::unique_ptr<Operator>(std::make_unique<Rx>(*re));
                     });
  r.RegisterOperator("eq",
                     [](const OperatorOptions& o) -> vigil::Result<std::unique_ptr<Operator>> {
                       // A missing argument becomes "0", so a bare eq tests for zero.
                       auto m = Macro::New(o.arguments.empty() ? "0" : o.arguments);
                       if (!m) return std::unexpected(m.error());
                       return std::unique_ptr<Operator>(std::make_unique<Eq>(*m));
                     });
  r.RegisterOperator("unconditionalMatch",
                     [](const OperatorOptions&) -> vigil::Result<std::unique_ptr<Operator>> {
                       return std::unique_ptr<Operator>(std::make_unique<Always>());
                     });
  r.RegisterAction("id",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     // Parsing to 32 bits keeps the cast to int free of loss; a number outside
                     // that range is an error.
                     auto n = vigil::base::ParseInt(a, 10, 32);
                     if (!n) return std::unexpected(n.error());
                     rule.SetID(static_cast<int>(*n));
                     return {};
                   }));
  r.RegisterAction("phase",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     auto p = ParseRulePhase(a);
                     if (!p) return std::unexpected(p.error());
                     rule.SetPhase(*p);
                     return {};
                   }));
  r.RegisterAction("msg",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     auto m = Macro::New(a);
                     if (!m) return std::unexpected(m.error());
                     rule.SetMsg(*m);
                     return {};
                   }));
  r.RegisterAction("logdata",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view a) -> Status {
                     auto m = Macro::New(a);
                     if (!m) return std::unexpected(m.error());
                     rule.SetLogData(*m);
                     return {};
                   }));
  r.RegisterAction("severity",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     auto s = ParseRuleSeverity(a);
                     if (!s) return std::unexpected(s.error());
                     rule.SetSeverity(*s);
                     return {};
                   }));
  r.RegisterAction("tag",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     rule.AddTag(a);
                     return {};
                   }));
  r.RegisterAction("rev",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     rule.SetRevision(a);
                     return {};
                   }));
  r.RegisterAction("ver",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     rule.SetVersion(a);
                     return {};
                   }));
  r.RegisterAction("maturity",
                   MakeInit(T::kMetadata, [](RuleBuilder& rule, std::string_view a) -> Status {
                     auto n = vigil::base::ParseInt(a, 10, 32);
                     // Unlike id and status, a bad number is not an error here but sets 0.
                     rule.SetMaturity(n ? static_cast<int>(*n) : 0);
                     return {};
                   }));
  r.RegisterAction("log",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view) -> Status {
                     rule.SetLog(true);
                     return {};
                   }));
  r.RegisterAction("nolog",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view) -> Status {
                     rule.SetLog(false);
                     return {};
                   }));
  r.RegisterAction("auditlog",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view) -> Status {
                     rule.SetAudit(true);
                     return {};
                   }));
  r.RegisterAction("noauditlog",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view) -> Status {
                     rule.SetAudit(false);
                     return {};
                   }));
  r.RegisterAction("capture",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view) -> Status {
                     rule.SetCapture(true);
                     return {};
                   }));
  r.RegisterAction("multimatch",
                   MakeInit(T::kNondisruptive, [](RuleBuilder& rule, std::string_view) -> Status {
                     rule.SetMultiMatch(true);
                     return {};
                   }));
  r.RegisterAction("status",
                   MakeInit(T::kData, [](RuleBuilder& rule, std::string_view a) -> Status {
                     auto n = vigil::base::ParseInt(a, 10, 32);
                     if (!n) return std::unexpected(n.error());
                     rule.SetDisruptiveStatus(static_cast<int>(*n));
                     return {};
                   }));
  // The lambda holds the registry by reference to look transformations up while rules are built,
  // so the registry must outlive its actions' factories and stay at the same address.
  r.RegisterAction(
      "t", MakeInit(T::kNondisruptive, [&r](RuleBuilder& rule, std::string_view a) -> Status {
        // "none", in any letter case, clears the list gathered so far; transformations named after
        // it are still added.
        if (ToLower(a) == "none") {
          rule.ClearTransformations();
          return {};
        }
        auto fn = r.GetTransformation(a);
        if (!fn) return std::unexpected(fn.error());
        return rule.AddTransformation(a, *fn);
      }));
  for (const char* d : {"deny", "drop", "pass", "allow", "redirect", "block"}) {
    // Each factory captures its own string, which the Disruptive it creates later compares
    // against.
    std::string name = d;
    r.RegisterAction(name, [name] { return std::make_unique<Disruptive>(name); });
  }
  r.RegisterAction("chain", [] { return std::make_unique<Skip>(false); });
  r.RegisterAction("skip", [] { return std::make_unique<Skip>(false); });
  r.RegisterAction("skipafter", [] { return std::make_unique<Skip>(true); });
  r.RegisterAction("setvar", [] { return std::make_unique<SetVar>(); });
  r.RegisterTransformation("lowercase", Lowercase);
  r.RegisterTransformation("trim", Trim);
  r.RegisterTransformation("fail", FailingTransformation);
  r.RegisterTransformation("exhaust", ExhaustingTransformation);
  r.RegisterTransformation("quietrewrite", QuietRewrite);
  r.RegisterBodyProcessor("echo", [] { return std::make_unique<EchoBodyProcessor>(); });
  // The same echo processor answers to this name too, so such a body is stored raw and not split
  // into arguments.
  r.RegisterBodyProcessor("urlencoded", [] { return std::make_unique<EchoBodyProcessor>(); });
  r.RegisterAuditLogWriter("serial", [] { return std::make_unique<CaptureWriter>(); });
  r.RegisterAuditLogWriter("capture", [] { return std::make_unique<CaptureWriter>(); });
}

}  // namespace

// Filled and frozen once, in the initialiser of a function-local static, which C++ runs a single
// time even with concurrent first calls. The object is never deleted, so the reference held by the
// "t" action stays valid until the process ends.
Registry& FakeRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    Fill(*reg);
    reg->Freeze();
    return reg;
  }();
  return *r;
}

// One capture lives for the whole process and is not reset here: records and inits add up across
// tests, so a test should compare against a starting count or clear them, holding mu while writers
// may be running.
AuditCapture& FakeAuditCapture() {
  static AuditCapture* c = new AuditCapture();
  return *c;
}

}  // namespace tessark::testing
