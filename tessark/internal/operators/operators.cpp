/*
 * Builds the rule operators and registers each one under its exact name. Register binds a name to
 * a factory, and the factory turns the rule's argument into an Operator or an error, so patterns,
 * lists and files are read once, when the operator is built. Evaluate then runs for each value: it
 * is const and leaves its results in the TransactionState it is given, as captures, TX variables
 * or ArgsPath entries. The inline, file and dataset forms of a list differ only in how they load
 * it and end in the same PhraseMatch or IpMatch. The warning sink is process-wide and has to be
 * set before operators are built, because list warnings arise there.
 */
#include "tessark/internal/operators/operators.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <utility>

#include "pkg/base/text.h"
#include "pkg/regex/regex.h"
#include "tessark/collection.h"
#include "tessark/internal/actions/actions.h"
#include "tessark/internal/libinjection/sqli.h"
#include "tessark/internal/libinjection/xss.h"
#include "tessark/internal/operators/aho_corasick.h"
#include "tessark/internal/operators/inspect.h"
#include "tessark/internal/operators/matchers.h"
#include "tessark/internal/transformations/transformations.h"
#include "tessark/macro.h"
#include "tessark/transaction_variables.h"

namespace tessark::operators {
namespace {

using OpResult = vigil::Result<std::unique_ptr<Operator>>;

std::mutex sink_mu;
// A function-local static is built on first use, so it is ready even during static initialization
// elsewhere. Callers hold sink_mu for as long as they use the returned reference.
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Copies the sink under the lock and calls the copy outside it. The mutex is not recursive, so a
// sink that itself warned or called SetWarningSink would otherwise deadlock.
void Warn(std::string_view message) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(sink_mu);
    sink = Sink();
  }
  // Calling an empty std::function throws, so an unset sink falls back to standard error.
  if (sink) {
    sink(message);
  } else {
    fmt::print(stderr, "WARNING {}\n", message);
  }
}

// Lines of a list file, warning when a line too long ends the reading early.
std::vector<std::string> ReadList(std::string_view data, std::string_view file) {
  // The lines before the long one are still returned, so the operator is built from a shortened
  // list instead of failing.
  return ListLines(data, [&](size_t line) {
    Warn(
        fmt::format("list file {} line {} is longer than 65535 bytes; it and the lines after "
                    "it are ignored",
                    vigil::base::GoQuote(file), line));
  });
}

// --- Constant operators ---

class Unconditional final : public Operator {
 public:
  // Also backs geoLookup and validateByteRange with an empty argument, which therefore match even
  // the empty value.
  bool Evaluate(TransactionState&, std::string_view) const override { return true; }
};

class NoMatch final : public Operator {
 public:
  bool Evaluate(TransactionState&, std::string_view) const override { return false; }
};

// --- Macro operators: the argument is expanded at every evaluation ---

enum class Cmp { kBeginsWith, kEndsWith, kContains, kWithin, kStreq, kEq, kGe, kGt, kLe, kLt };

// Ten comparisons share one class. The text ones return from the first switch in Evaluate; the
// numeric ones fall through it, and only they pay for number parsing.
class MacroOp final : public Operator {
 public:
  MacroOp(std::shared_ptr<const Macro> m, Cmp cmp) : macro_(std::move(m)), cmp_(cmp) {}

  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    // Expanded into a per-thread buffer: these operators run for most rules of a rule set, and
    // never recursively.
    thread_local std::string expanded;
    // The buffer keeps its capacity between calls on a thread. The view taken from it below holds
    // only until the next evaluation on the same thread overwrites it.
    macro_->ExpandTo(tx, expanded);
    const std::string_view arg = expanded;
    switch (cmp_) {
      // A macro that expands to nothing makes beginsWith, endsWith and contains match every value,
      // since an empty string is found anywhere.
      case Cmp::kBeginsWith:
        return value.starts_with(arg);
      case Cmp::kEndsWith:
        return value.ends_with(arg);
      case Cmp::kContains:
        return value.find(arg) != std::string_view::npos;
      case Cmp::kWithin:
        // The search is reversed here: the value is looked for inside the argument. With "abcdef",
        // "cd" matches and "cx" does not; an empty value matches.
        return arg.find(value) != std::string_view::npos;
      case Cmp::kStreq:
        return value == arg;
      default:
        break;
    }
    // Text without a number counts as 0, so eq "0" matches "abc" and the empty value. A fraction
    // does not lift a number above its whole part: "5.5" is not greater than 5.
    const int64_t v = ParseNumber(value);
    const int64_t a = ParseNumber(arg);
    switch (cmp_) {
      case Cmp::kEq:
        return v == a;
      case Cmp::kGe:
        return v >= a;
      case Cmp::kGt:
        return v > a;
      case Cmp::kLe:
        return v <= a;
      case Cmp::kLt:
        return v < a;
      default:
        return false;
    }
  }

 private:
  std::shared_ptr<const Macro> macro_;
  Cmp cmp_;
};

// The macro is parsed once here, so a malformed one fails when the rule is built; only its
// expansion is left for evaluation.
OperatorFactory MacroFactory(Cmp cmp) {
  return [cmp](const OperatorOptions& o) -> OpResult {
    auto m = Macro::New(o.arguments);
    if (!m) return std::unexpected(m.error());
    return std::make_unique<MacroOp>(std::move(*m), cmp);
  };
}

// --- Detectors ---

class DetectSQLi final : public Operator {
 public:
  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    std::string fingerprint;
    // A value that does not match returns before the capture, so field 0 keeps whatever it held.
    if (!libinjection::DetectSQLi(value, &fingerprint)) return false;
    tx.CaptureField(0, fingerprint);
    return true;
  }
};

class DetectXSS final : public Operator {
 public:
  bool Evaluate(TransactionState&, std::string_view value) const override {
    return libinjection::DetectXSS(value);
  }
};

// --- Phrase match ---

constexpr size_t kAlwaysDense = SIZE_MAX;
// 16 * 1,048,576 = 16,777,216. Inline and dataset lists pass SIZE_MAX instead, which no list
// exceeds.
constexpr size_t kFileDenseBudget = 16u << 20;

class PhraseMatch final : public Operator {
 public:
  PhraseMatch(std::vector<std::string> phrases, size_t dense_budget)
      : ac_(phrases, dense_budget), phrases_(std::move(phrases)) {}

  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    // Most values hold no phrase: the plain scan settles them before any capture work.
    if (!ac_.Contains(value)) return false;
    // Without capturing, one hit decides the result and the positions are not needed.
    if (!tx.Capturing()) return true;
    int n = 0;
    // Fills fields 0 to 9 and then stops the scan by returning false. For the phrase "a" and a
    // value with twelve hits, the tenth call raises n to 10 and the last two hits are never
    // visited. The text is cut from the value, so captures keep the value's own case.
    ac_.ForEachMatch(value, [&](size_t start, size_t len) {
      tx.CaptureField(n, value.substr(start, len));
      return ++n < 10;
    });
    return n > 0;
  }
  // The pointer leads into this operator and is good only while the operator lives.
  const std::vector<std::string>* Phrases() const override { return &phrases_; }

 private:
  // Must stay declared before phrases_. Members are built in declaration order, and the
  // constructor moves its phrases parameter into phrases_; the other way round the automaton would
  // be built from a moved-from vector.
  AhoCorasick ac_;
  std::vector<std::string> phrases_;
};

// Splits at every single blank. "Foo bar" is lowered to "foo bar", the blank at 3 yields "foo",
// start becomes 4, and the rest yields "bar". Two blanks in a row yield an empty phrase between
// them, and an empty argument yields one empty phrase.
OpResult NewPm(const OperatorOptions& o) {
  std::vector<std::string> phrases;
  std::string_view arg = o.arguments;
  std::string lower = transformations::ToLower(arg);
  size_t start = 0;
  while (true) {
    size_t sp = lower.find(' ', start);
    phrases.push_back(
        lower.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    // Tested after the push, because the last phrase has no blank behind it and would otherwise be
    // lost.
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return std::make_unique<PhraseMatch>(phrases, kAlwaysDense);
}

// An absent dataset map, an unknown name and an empty dataset all give nullptr, so callers report
// the three alike. The result points into the caller's map.
const std::vector<std::string>* FindDataset(const OperatorOptions& o) {
  if (o.datasets == nullptr) return nullptr;
  auto it = o.datasets->find(o.arguments);
  if (it == o.datasets->end() || it->second.empty()) return nullptr;
  return &it->second;
}

OpResult NewPmFromDataset(const OperatorOptions& o) {
  const auto* ds = FindDataset(o);
  if (ds == nullptr) return vigil::Failf("dataset {} not found", vigil::base::GoQuote(o.arguments));
  // The phrases go in with their case unchanged, and matching still ignores case: a dataset entry
  // "Worse" matches "worse".
  return std::make_unique<PhraseMatch>(*ds, kAlwaysDense);
}

// Options without a root read from the host's file system.
vigil::Result<std::string> LoadOptionFile(const OperatorOptions& o) {
  auto root = o.root ? o.root : HostFileSystem();
  return LoadFromFile(o.arguments, o.path, *root);
}

OpResult NewPmFromFile(const OperatorOptions& o) {
  auto data = LoadOptionFile(o);
  if (!data) return std::unexpected(data.error());
  // Each line is one phrase, blanks inside it included: "union all" is a single phrase here, where
  // pm would make two.
  std::vector<std::string> phrases = ReadList(*data, o.arguments);
  for (auto& p : phrases) p = transformations::ToLower(p);
  // Phrase files can be large: past the budget the compact automaton keeps memory small.
  return std::make_unique<PhraseMatch>(phrases, kFileDenseBudget);
}

// --- Regular expressions ---

class Rx final : public Operator {
 public:
  explicit Rx(vigil::regex::RegexPtr re) : re_(std::move(re)) {}

  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    if (!tx.Capturing()) return re_->Match(value);
    // Most values do not match: find that out without the cost of extracting groups.
    if (!re_->Match(value)) return false;
    // Reused per thread to save an allocation for each match. The views in it point into the value
    // and mean nothing once this call ends.
    thread_local std::vector<std::optional<std::string_view>> groups;
    // The 8 is the highest group wanted: the whole match plus groups 1 to 8 fill fields 0 to 8.
    // Later groups may exist in the pattern but are not captured.
    if (!re_->FindSubmatch(value, groups, 8)) return false;
    for (size_t i = 0; i < groups.size() && i < 9; ++i) {
      // A group that took no part is captured as empty text, so field numbers stay equal to group
      // numbers: x(y)?(z) on "xz" gives "" in field 1 and "z" in field 2.
      tx.CaptureField(static_cast<int>(i), groups[i].value_or(std::string_view()));
    }
    return true;
  }
  const vigil::regex::Regex* Expression() const override { return re_.get(); }

 private:
  vigil::regex::RegexPtr re_;
};

OpResult NewRx(const OperatorOptions& o) {
  // Text patterns get (?sm), so ^ and $ work at line breaks and a dot matches a newline. Byte
  // patterns are compiled as Latin-1 without that prefix: "^b" matches "a\nb", but "^b|\xff" does
  // not.
  vigil::Result<vigil::regex::RegexPtr> re =
      NeedsByteEngine(o.arguments) ? vigil::regex::Regex::Compile(o.arguments, {.latin1 = true})
                                   : vigil::regex::Regex::Compile("(?sm)" + o.arguments);
  if (!re) return std::unexpected(re.error());
  return std::make_unique<Rx>(std::move(*re));
}

// Matches a path template and stores its named parts in ArgsPath. A value that does not match
// returns before any write.
class RestPathOp final : public Operator {
 public:
  RestPathOp(vigil::regex::RegexPtr re, std::vector<std::pair<std::string, int>> groups)
      : re_(std::move(re)), groups_(std::move(groups)) {}

  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    std::vector<std::optional<std::string_view>> m;
    if (!re_->FindSubmatch(value, m)) return false;
    collection::Map& args_path = tx.Variables().ArgsPath();
    for (const auto& [name, index] : groups_) {
      std::string_view text;
      // A group that is out of range or took no part is stored as empty text, so each name of the
      // pattern is set after a match.
      if (static_cast<size_t>(index) < m.size() && m[index]) text = *m[index];
      // Writes slot 0 instead of appending, so evaluating again replaces the earlier value.
      args_path.SetIndex(name, 0, text);
    }
    return true;
  }
  // A match changes ArgsPath, so a caller that skipped or reused an evaluation would lose those
  // writes.
  bool WritesCollections() const override { return true; }

 private:
  vigil::regex::RegexPtr re_;
  std::vector<std::pair<std::string, int>> groups_;
};

OpResult NewRestPath(const OperatorOptions& o) {
  RestPath rp = RestPathPattern(o.arguments);
  auto re = vigil::regex::Regex::Compile(rp.pattern);
  if (!re) return std::unexpected(re.error());
  // The indexes come from the same pattern text that was compiled, which keeps names and group
  // numbers in step.
  return std::make_unique<RestPathOp>(std::move(*re), NamedGroupIndexes(rp.pattern));
}

// --- Networks ---

class IpMatch final : public Operator {
 public:
  explicit IpMatch(IpList list) : list_(std::move(list)) {}
  bool Evaluate(TransactionState&, std::string_view value) const override {
    return list_.Contains(value);
  }

 private:
  IpList list_;
};

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
  return out;
}

OpResult NewIpMatchFromFile(const OperatorOptions& o) {
  auto data = LoadOptionFile(o);
  if (!data) return std::unexpected(data.error());
  // Parse returns a list and no error, so an entry that is not an address, such as "bogus words",
  // does not fail the build.
  return std::make_unique<IpMatch>(IpList::Parse(JoinComma(ReadList(*data, o.arguments))));
}

OpResult NewIpMatchFromDataset(const OperatorOptions& o) {
  const auto* ds = FindDataset(o);
  if (ds == nullptr) return vigil::Failf("dataset {} not found", vigil::base::GoQuote(o.arguments));
  return std::make_unique<IpMatch>(IpList::Parse(JoinComma(*ds)));
}

class Rbl final : public Operator {
 public:
  Rbl(std::string service, std::shared_ptr<const Resolver> resolver,
      std::chrono::milliseconds timeout)
      : service_(std::move(service)), resolver_(std::move(resolver)), timeout_(timeout) {}

  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    // The value goes into the query as it is (an address is not reversed).
    std::string name = fmt::format("{}.{}", value, service_);
    // The deadline is taken anew for each evaluation, from the steady clock, so changes to the
    // wall clock cannot stretch or cut it. The evaluating thread waits for the answer.
    RblAnswer a = resolver_->Lookup(name, std::chrono::steady_clock::now() + timeout_);
    // A late answer counts as not listed.
    if (a.kind != RblAnswer::Kind::kListed) return false;
    // A listing without a text still matches but leaves httpbl_msg and field 0 as they were.
    if (a.has_txt) {
      tx.Variables().TX().Set("httpbl_msg", {a.txt});
      tx.CaptureField(0, a.txt);
    }
    return true;
  }

 private:
  std::string service_;
  std::shared_ptr<const Resolver> resolver_;
  std::chrono::milliseconds timeout_;
};

// --- External program ---

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      return e.substr(key.size() + 1);
    }
  }
  return "";
}

class InspectFile final : public Operator {
 public:
  InspectFile(std::string path, std::chrono::milliseconds timeout)
      : path_(std::move(path)), timeout_(timeout) {}

  bool Evaluate(TransactionState&, std::string_view value) const override {
    // The program sees the daemon's environment with what setenv has set laid over it.
    const std::vector<std::string> env = actions::ChildEnvironment();
    // Resolved at each evaluation with the PATH the program itself will see. A program that cannot
    // be found is therefore no match here, not a build error.
    auto program = ResolveProgram(path_, EnvValue(env, "PATH"));
    if (!program) return false;
    auto res = RunInspector(*program, value, env, timeout_, 1);
    // A program that could not be run, ran past the timeout or exited with a nonzero status gives
    // no match, whatever it printed.
    if (!res || !res->finished || res->exit_status != 0) return false;
    // The first output byte decides: "1 clean" is no match, "0 infected" is a match, and no output
    // at all is no match.
    return !res->output.empty() && res->output[0] != '1';
  }

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
};

// --- Validators: they match on invalid input ---

class ValidateByteRange final : public Operator {
 public:
  explicit ValidateByteRange(std::array<bool, 256> valid) : valid_(valid) {}
  bool Evaluate(TransactionState&, std::string_view value) const override {
    // The bytes are read as unsigned because a plain char can be negative and would index outside
    // the table. The first byte not allowed ends the loop: with 32-126, a tab (9) matches.
    for (unsigned char c : value) {
      if (!valid_[c]) return true;
    }
    return false;
  }

 private:
  std::array<bool, 256> valid_;
};

OpResult NewValidateByteRange(const OperatorOptions& o) {
  // Without ranges the operator matches everything, the empty value included; with ranges the
  // empty value never matches.
  if (o.arguments.empty()) return std::make_unique<Unconditional>();
  auto valid = ParseByteRanges(o.arguments);
  if (!valid) return std::unexpected(valid.error());
  return std::make_unique<ValidateByteRange>(*valid);
}

// Unlike the other validators, this one matches when it finds a number that passes check_. The
// pattern only proposes candidates.
class ValidateNid final : public Operator {
 public:
  ValidateNid(bool (*check)(std::string_view), vigil::regex::RegexPtr re)
      : check_(check), re_(std::move(re)) {}

  bool Evaluate(TransactionState& tx, std::string_view value) const override {
    bool matched = false;
    size_t pos = 0;
    std::vector<std::optional<std::string_view>> m;
    // Tries at most ten candidates. The bound is <= so that a pattern that matches empty text
    // still gets a try at the end of the value; substr would throw past that point.
    for (int i = 0; i < 10 && pos <= value.size(); ++i) {
      std::string_view rest = value.substr(pos);
      if (!re_->FindSubmatch(rest, m, 0) || !m[0]) break;
      std::string_view hit = *m[0];
      // The hit is a view into the value, so subtracting the pointers gives its offset in the
      // whole value, not in rest.
      size_t end = static_cast<size_t>(hit.data() - value.data()) + hit.size();
      // An empty hit moves on by one byte, or the next search would find it again at the same
      // place.
      pos = hit.empty() ? end + 1 : end;
      if (check_(hit)) {
        // The field is the candidate's number, not a count of valid ones. In "123456789 078051120"
        // the first candidate fails and leaves field 0 alone; the second starts at offset 10 and
        // goes to field 1.
        tx.CaptureField(i, hit);
        matched = true;
      }
    }
    return matched;
  }

 private:
  bool (*check_)(std::string_view);
  vigil::regex::RegexPtr re_;
};

OpResult NewValidateNid(const OperatorOptions& o) {
  std::string_view arg = o.arguments;
  size_t sp = arg.find(' ');
  std::string_view country = arg.substr(0, sp);
  // The first blank ends the country and everything after it is the pattern, so the pattern may
  // hold blanks itself. An argument without a blank, such as "us", is refused.
  if (sp == std::string_view::npos || (country != "cl" && country != "us")) {
    return vigil::Fail("invalid @validateNid argument");
  }
  auto re = vigil::regex::Regex::Compile(arg.substr(sp + 1));
  if (!re) return std::unexpected(re.error());
  return std::make_unique<ValidateNid>(country == "cl" ? CheckChileanRut : CheckUsSsn,
                                       std::move(*re));
}

class ValidateUrlEncoding final : public Operator {
 public:
  bool Evaluate(TransactionState&, std::string_view value) const override {
    return !value.empty() && InvalidUrlEncoding(value);
  }
};

class ValidateUtf8Encoding final : public Operator {
 public:
  bool Evaluate(TransactionState&, std::string_view value) const override {
    // Overlong forms ("\xc0\xaf"), surrogates ("\xed\xa0\x80") and code points above U+10FFFF
    // ("\xf4\x90\x80\x80") count as invalid and match.
    return !value.empty() && !vigil::base::ValidUtf8(value);
  }
};

// Factory for operators that take no argument: whatever the rule gives is ignored, and building
// reports no error.
template <class T>
OperatorFactory Simple() {
  return [](const OperatorOptions&) -> OpResult { return std::make_unique<T>(); };
}

}  // namespace

// An empty function brings back standard error. A warning that copied the old sink just before may
// still call it after this returns, so what that sink refers to has to live long enough.
void SetWarningSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  Sink() = std::move(sink);
}

vigil::Result<std::string> LoadFromFile(std::string_view name, const std::vector<std::string>& dirs,
                                        const FileSystem& root) {
  if (name.starts_with("/")) return root.ReadFile(std::string(name));
  if (dirs.empty()) return vigil::Fail("empty dirs");
  vigil::Error last;
  for (const auto& dir : dirs) {
    // An empty directory leaves the name as it is; "/r/" and "/r" both give "/r/name".
    std::string full = dir.empty()          ? std::string(name)
                       : dir.ends_with("/") ? dir + std::string(name)
                                            : dir + "/" + std::string(name);
    auto data = root.ReadFile(full);
    if (data) return data;
    // Any other error ends the search, so a file that exists but cannot be read is reported
    // instead of being replaced by one of the same name further on.
    if (!data.error().Is(vigil::ErrorKind::kNotExist)) return data;
    last = data.error();
  }
  // The list was not empty and each try failed, so last holds a real error here.
  return std::unexpected(last);
}

void Register(Registry& registry, const Settings& settings) {
  registry.RegisterOperator("beginsWith", MacroFactory(Cmp::kBeginsWith));
  registry.RegisterOperator("endsWith", MacroFactory(Cmp::kEndsWith));
  registry.RegisterOperator("contains", MacroFactory(Cmp::kContains));
  registry.RegisterOperator("within", MacroFactory(Cmp::kWithin));
  registry.RegisterOperator("streq", MacroFactory(Cmp::kStreq));
  registry.RegisterOperator("eq", MacroFactory(Cmp::kEq));
  registry.RegisterOperator("ge", MacroFactory(Cmp::kGe));
  registry.RegisterOperator("gt", MacroFactory(Cmp::kGt));
  registry.RegisterOperator("le", MacroFactory(Cmp::kLe));
  registry.RegisterOperator("lt", MacroFactory(Cmp::kLt));
  registry.RegisterOperator("unconditionalMatch", Simple<Unconditional>());
  registry.RegisterOperator("noMatch", Simple<NoMatch>());
  registry.RegisterOperator("geoLookup", Simple<Unconditional>());
  registry.RegisterOperator("detectSQLi", Simple<DetectSQLi>());
  registry.RegisterOperator("detectXSS", Simple<DetectXSS>());
  registry.RegisterOperator("pm", NewPm);
  registry.RegisterOperator("pmFromDataset", NewPmFromDataset);
  registry.RegisterOperator("pmFromFile", NewPmFromFile);
  registry.RegisterOperator("rx", NewRx);
  registry.RegisterOperator("restpath", NewRestPath);
  registry.RegisterOperator("ipMatch", [](const OperatorOptions& o) -> OpResult {
    return std::make_unique<IpMatch>(IpList::Parse(o.arguments));
  });
  registry.RegisterOperator("ipMatchFromFile", NewIpMatchFromFile);
  registry.RegisterOperator("ipMatchFromDataset", NewIpMatchFromDataset);
  // Copied out of settings because the factories outlive this call.
  auto resolver = settings.resolver;
  auto rbl_timeout = settings.rbl_timeout;
  registry.RegisterOperator("rbl", [resolver, rbl_timeout](const OperatorOptions& o) -> OpResult {
    // Created when the first rbl operator is built, not at registration, and then shared by later
    // ones. Initialization of a local static is thread-safe.
    static const std::shared_ptr<const Resolver> system = NewCaresResolver();
    return std::make_unique<Rbl>(o.arguments, resolver ? resolver : system, rbl_timeout);
  });
  auto inspect_timeout = settings.inspect_timeout;
  registry.RegisterOperator("inspectFile", [inspect_timeout](const OperatorOptions& o) -> OpResult {
    return std::make_unique<InspectFile>(o.arguments, inspect_timeout);
  });
  registry.RegisterOperator("validateByteRange", NewValidateByteRange);
  registry.RegisterOperator("validateNid", NewValidateNid);
  registry.RegisterOperator("validateUrlEncoding", Simple<ValidateUrlEncoding>());
  registry.RegisterOperator("validateUtf8Encoding", Simple<ValidateUtf8Encoding>());
}

void Register(Registry& registry) { Register(registry, Settings{}); }

}  // namespace tessark::operators
