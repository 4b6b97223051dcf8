/*
 * Decides from YAML rule files which processing stages a request may skip. Reload reads a
 * directory, compiles each usable file into rules with condition trees, and publishes the result
 * as one immutable set. Evaluate takes a reference to the current set, finds the first matching
 * rule in each file, and grants a skip only if the matching rules of all files agree on it.
 * Nothing is loaded until Reload is called. Evaluations that overlap a reload finish on the set
 * they started with.
 */
#include "internal/yamlrules/yamlrules.h"

#include <dirent.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"

namespace vigil::yamlrules {

namespace {

// One compiled test of a text. A node without parts is never built: "no test" is an absent
// condition.
struct Cond {
  enum Op { kExact, kStarts, kEnds, kContains, kMatches, kNot, kAnyOf, kNever, kAll };
  Op op = kAll;
  std::string text;
  // Set only for kMatches; Holds dereferences it without a check.
  regex::RegexPtr re;
  // kNot has exactly one child, while kAnyOf and kAll have at least one. The other kinds have
  // none.
  std::vector<Cond> kids;

  bool Holds(std::string_view v) const {
    switch (op) {
      case kExact:
        return v == text;
      case kStarts:
        return v.starts_with(text);
      case kEnds:
        return v.ends_with(text);
      case kContains:
        return v.find(text) != std::string_view::npos;
      case kMatches:
        return re->Match(v);
      case kNot:
        return !kids[0].Holds(v);
      case kAnyOf:
        for (const auto& k : kids) {
          if (k.Holds(v)) return true;
        }
        return false;
      case kNever:
        return false;
      case kAll:
        for (const auto& k : kids) {
          if (!k.Holds(v)) return false;
        }
        return true;
    }
    return false;
  }
};

struct HeaderTest {
  // CompileRule keeps these names unique within a rule.
  std::string name;  // lower case
  // When absent, the header only has to be present, with any value.
  std::optional<Cond> cond;
};

// A test left empty (no uri, no headers, empty method) places no limit, so a rule with none of
// them matches every request.
struct CompiledRule {
  std::string name;
  StageDecision stage;
  std::optional<Cond> uri;
  std::vector<HeaderTest> headers;
  std::string method;
};

struct FileRuleSet {
  std::string filename;
  std::vector<CompiledRule> rules;
};

using RuleSets = std::vector<FileRuleSet>;

// The parser counts lines from zero, hence the added one. A node that is neither a list nor a map
// is reported as "!!str", even if it looks like a number.
Error DecodeError(const YAML::Node& n, std::string_view what) {
  return Error(fmt::format("yaml: line {}: cannot unmarshal {} into {}", n.Mark().line + 1,
                           n.IsSequence() ? "!!seq" : (n.IsMap() ? "!!map" : "!!str"), what));
}

// yaml-cpp keeps repeated keys silently; a mapping that repeats one makes the file invalid.
Status CheckDuplicates(const YAML::Node& n) {
  if (n.IsMap()) {
    // One set per mapping, so the same key may appear in different mappings. Keys are compared
    // exactly: "X-A" and "x-a" both pass here and are merged later by CompileRule.
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it->first.IsScalar()) {
        const std::string key = it->first.Scalar();
        if (!seen.insert(key).second) {
          return Fail(fmt::format("yaml: line {}: mapping key {} already defined",
                                  it->first.Mark().line + 1, base::GoQuote(key)));
        }
      }
      // Values are searched too, so a repeated key deep inside one rule rejects the whole file.
      if (auto st = CheckDuplicates(it->second); !st) return st;
    }
  } else if (n.IsSequence()) {
    for (const auto& c : n) {
      if (auto st = CheckDuplicates(c); !st) return st;
    }
  }
  return {};
}

Result<std::string> Text(const YAML::Node& n) {
  // The test for a missing node comes first, because yaml-cpp throws when asked for the type of a
  // node that a lookup did not find.
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(DecodeError(n, "string"));
  return n.Scalar();
}

// Compiles a condition; nullopt when it has no parts.
Result<std::optional<Cond>> CompileCondition(const YAML::Node& n) {
  if (!n || n.IsNull()) return std::optional<Cond>();
  // A plain scalar is short for "exact": "uri: /health" compiles like "uri: {exact: /health}".
  if (n.IsScalar()) {
    if (n.Scalar().empty()) return std::optional<Cond>();
    Cond c;
    c.op = Cond::kExact;
    c.text = n.Scalar();
    return std::optional<Cond>(std::move(c));
  }
  if (!n.IsMap()) return Fail(DecodeError(n, "rawConditionAlias"));
  std::vector<Cond> parts;
  static constexpr std::pair<const char*, Cond::Op> kTextKeys[] = {{"exact", Cond::kExact},
                                                                   {"starts", Cond::kStarts},
                                                                   {"ends", Cond::kEnds},
                                                                   {"contains", Cond::kContains},
                                                                   {"matches", Cond::kMatches}};
  for (const auto& [key, op] : kTextKeys) {
    auto t = Text(n[key]);
    if (!t) return Fail(t.error());
    // An empty text counts as no test, so "starts: ''" is the same as leaving the key out.
    if (t->empty()) continue;
    Cond c;
    c.op = op;
    c.text = std::move(*t);
    if (op == Cond::kMatches) {
      // Compiled once here, so a bad expression rejects the file at load time and evaluation only
      // has to run it.
      auto re = regex::Regex::Compile(c.text);
      if (!re) {
        return Fail(
            Error::Wrap(fmt::format("invalid regex {}", base::GoQuote(c.text)), re.error()));
      }
      c.re = *re;
    }
    parts.push_back(std::move(c));
  }
  if (const YAML::Node inner = n["not"]; inner) {
    auto c = CompileCondition(inner);
    if (!c) return Fail(c.error());
    // Negating a condition without parts adds no test, rather than one that never holds.
    if (*c) {
      Cond k;
      k.op = Cond::kNot;
      k.kids.push_back(std::move(**c));
      parts.push_back(std::move(k));
    }
  }
  for (const char* key : {"any_of", "all_of"}) {
    const YAML::Node seq = n[key];
    if (!seq || seq.IsNull()) continue;
    if (!seq.IsSequence()) return Fail(DecodeError(seq, "[]rawCondition"));
    if (seq.size() == 0) continue;
    Cond k;
    k.op = std::string_view(key) == "any_of" ? Cond::kAnyOf : Cond::kAll;
    for (const auto& m : seq) {
      auto c = CompileCondition(m);
      if (!c) return Fail(c.error());
      // Members without parts are dropped; only if none is left does the special case below apply.
      if (*c) k.kids.push_back(std::move(**c));
    }
    if (k.kids.empty()) {
      // Every member was empty: an any_of never holds, an all_of always does.
      if (k.op == Cond::kAnyOf) {
        k.op = Cond::kNever;
        parts.push_back(std::move(k));
      }
      continue;
    }
    parts.push_back(std::move(k));
  }
  if (parts.empty()) return std::optional<Cond>();
  // A single part is returned as it is. Several are joined by kAll, so "starts: /a" with "ends:
  // .js" needs both to hold.
  if (parts.size() == 1) return std::optional<Cond>(std::move(parts[0]));
  Cond all;
  all.op = Cond::kAll;
  all.kids = std::move(parts);
  return std::optional<Cond>(std::move(all));
}

Result<CompiledRule> CompileRule(const YAML::Node& n, std::string name) {
  CompiledRule r;
  r.name = std::move(name);
  if (const YAML::Node stage = n["stage"]; stage && !stage.IsNull()) {
    if (!stage.IsMap()) return Fail(DecodeError(stage, "rawStage"));
    auto v = Text(stage["verdict"]);
    auto t = Text(stage["tessark"]);
    if (!v) return Fail(v.error());
    if (!t) return Fail(t.error());
    // Any value other than "skip", in whichever case, leaves the stage running, and so does a
    // missing key.
    r.stage.SkipVerdict = base::AsciiEqualFold(*v, "skip");
    r.stage.SkipTessark = base::AsciiEqualFold(*t, "skip");
  }
  const YAML::Node cond = n["conditions"];
  if (cond && !cond.IsNull()) {
    if (!cond.IsMap()) return Fail(DecodeError(cond, "rawConditions"));
    auto method = Text(cond["method"]);
    if (!method) return Fail(method.error());
    r.method = *method;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : r.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const YAML::Node uri = cond["uri"]; uri) {
      auto c = CompileCondition(uri);
      if (!c) return Fail(Error::Wrap("URI condition", c.error()));
      r.uri = std::move(*c);
    }
    const YAML::Node headers = cond["headers"];
    if (headers && !headers.IsNull()) {
      if (!headers.IsMap()) return Fail(DecodeError(headers, "map[string]rawCondition"));
      for (auto it = headers.begin(); it != headers.end(); ++it) {
        const std::string hname = it->first.Scalar();
        auto c = CompileCondition(it->second);
        if (!c) {
          return Fail(
              Error::Wrap(fmt::format("header {} condition", base::GoQuote(hname)), c.error()));
        }
        const std::string lower = base::AsciiLower(hname);
        // Names that differ only in case, such as "X-A" and "x-a", share one entry, and the later
        // condition replaces the earlier one.
        auto same = std::find_if(r.headers.begin(), r.headers.end(),
                                 [&](const HeaderTest& h) { return h.name == lower; });
        if (same != r.headers.end()) {
          same->cond = std::move(*c);
        } else {
          r.headers.push_back(HeaderTest{lower, std::move(*c)});
        }
      }
    }
  }
  return r;
}

// Errors say whether reading, YAML or a rule was at fault. One bad rule fails the whole file, so a
// file is never used in part. A file without a rule list gives an empty set, not an error.
Result<FileRuleSet> LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) return Fail(Error::Wrap("reading file", Error::Path("open", path, errno)));
  FileRuleSet set;
  set.filename = path.substr(path.rfind('/') + 1);
  YAML::Node root;
  try {
    root = YAML::Load(ss.str());
  } catch (const YAML::Exception& e) {
    return Fail(Error::Wrap("parsing YAML", Error(e.what())));
  }
  // Walking the nodes can throw as well as parsing them, so this part has its own handler and
  // exceptions become ordinary errors.
  try {
    if (auto st = CheckDuplicates(root); !st) return Fail(Error::Wrap("parsing YAML", st.error()));
    if (!root || root.IsNull()) return set;
    if (!root.IsMap()) return Fail(Error::Wrap("parsing YAML", DecodeError(root, "rawConfig")));
    const YAML::Node rules = root["rules"];
    if (!rules || rules.IsNull()) return set;
    if (!rules.IsSequence()) {
      return Fail(Error::Wrap("parsing YAML", DecodeError(rules, "[]rawRule")));
    }
    // Decode every rule's shape first (a decoding error is a YAML error), then compile in order.
    for (const auto& n : rules) {
      if (!n.IsMap() && !n.IsNull()) {
        return Fail(Error::Wrap("parsing YAML", DecodeError(n, "rawRule")));
      }
    }
    for (const auto& n : rules) {
      std::string name;
      if (n.IsMap()) {
        auto t = Text(n["name"]);
        if (!t) return Fail(Error::Wrap("parsing YAML", t.error()));
        name = std::move(*t);
      }
      // An empty list entry becomes a rule without tests. It matches every request, so rules after
      // it in the same file are not reached.
      auto r = n.IsMap() ? CompileRule(n, name) : Result<CompiledRule>(CompiledRule{});
      if (!r) {
        return Fail(Error::Wrap(fmt::format("compiling rule {}", base::GoQuote(name)), r.error()));
      }
      set.rules.push_back(std::move(*r));
    }
  } catch (const YAML::Exception& e) {
    return Fail(Error::Wrap("parsing YAML", Error(e.what())));
  }
  return set;
}

// Looks only at the last extension, ignoring case: "a.YML" is taken, "a.yaml.bak" is not.
bool RuleFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::AsciiLower(name.substr(dot));
  return ext == ".yaml" || ext == ".yml";
}

Result<RuleSets> LoadRuleSets(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory is a valid empty result, so a reload then clears the rules. Other errors
    // are returned, and Reload keeps the old set.
    if (errno == ENOENT) return RuleSets{};
    return Fail(Error::Wrap(fmt::format("reading rules directory {}", dir),
                            Error::Path("open", dir, errno)));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the order of loading and of trace messages
  // repeatable.
  std::sort(names.begin(), names.end());
  RuleSets sets;
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    // Links are followed: a link to a directory is skipped like the directory itself.
    struct stat st {};
    // If stat fails, as for a dangling link, the name goes on to LoadFile, which reports the
    // error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (!RuleFileName(n)) continue;
    auto f = LoadFile(path);
    if (!f) {
      logging::LogWarning("skipping YAML rules file {}: {}", path, f.error());
      continue;
    }
    // Files without rules must be left out: in Evaluate a file with no matching rule cancels all
    // skips, so an empty one would do so for every request.
    if (f->rules.empty()) continue;
    sets.push_back(std::move(*f));
  }
  return sets;
}

// The last header of a name wins, compared without regard to case.
const std::string* FindHeader(const msgmodsec::RequestPhase& req, std::string_view lower) {
  for (auto it = req.headers.rbegin(); it != req.headers.rend(); ++it) {
    if (base::AsciiEqualFold(it->key, lower)) return &it->value;
  }
  // Null tells RuleMatches that the header is missing, which an empty value would not. A found
  // pointer refers into the request.
  return nullptr;
}

// All tests must hold. The URI is compared in its unparsed form.
bool RuleMatches(const CompiledRule& r, const msgmodsec::RequestPhase& req) {
  if (r.uri && !r.uri->Holds(req.unparsed_uri)) return false;
  if (!r.method.empty() && !base::AsciiEqualFold(r.method, req.method)) return false;
  for (const auto& h : r.headers) {
    const std::string* v = FindHeader(req, h.name);
    // A missing header fails the rule whatever its condition, so even a "not" condition needs the
    // header to be there.
    if (v == nullptr) return false;
    if (h.cond && !h.cond->Holds(*v)) return false;
  }
  return true;
}

class EngineImpl final : public Engine {
 public:
  // Only stores the directory; until the first Reload the rule set is null and Evaluate returns
  // the default decision.
  explicit EngineImpl(std::string dir) : dir_(std::move(dir)) {}

  void Reload() override {
    auto sets = LoadRuleSets(dir_);
    if (!sets) {
      logging::LogWarning("YAML rules reload failed for {}: {}", dir_, sets.error());
      return;
    }
    const size_t n = sets->size();
    // Built before the lock is taken. After the swap next holds the old set, which is let go
    // outside the lock and lives on while an evaluation still uses it.
    auto next = std::make_shared<const RuleSets>(std::move(*sets));
    {
      std::lock_guard lk(mu_);
      rule_sets_.swap(next);
    }
    logging::LogInfo("YAML rules reloaded from {} ({} file(s))", dir_, n);
  }

  StageDecision Evaluate(const msgmodsec::RequestPhase& req) override {
    const auto sets = Current();
    if (!sets || sets->empty()) return {};
    const auto start = std::chrono::steady_clock::now();
    // Starts with both skips granted, since each file can only take one away. If one file's rule
    // skips both stages and another's only the verdict, the result skips only the verdict.
    StageDecision out{true, true};
    for (const auto& f : *sets) {
      const CompiledRule* hit = nullptr;
      for (const auto& r : f.rules) {
        if (RuleMatches(r, req)) {
          hit = &r;
          break;
        }
      }
      if (hit == nullptr) {
        // One file without a match settles the result: skips granted by earlier files are dropped
        // and the remaining files are not tried.
        out = {};
        break;
      }
      logging::LogTrace("YAML rule matched: {} (file: {})", hit->name, f.filename);
      out.SkipVerdict = out.SkipVerdict && hit->stage.SkipVerdict;
      out.SkipTessark = out.SkipTessark && hit->stage.SkipTessark;
    }
    // Early exits from the loop are timed too, but calls with no rules loaded return before the
    // clock starts.
    stat::SetYamlEvaluateDelay(std::chrono::steady_clock::now() - start);
    return out;
  }

  int RuleFileCount() const override {
    const auto sets = Current();
    // Counts the files in use, so those skipped for errors or for having no rules are not
    // included.
    return sets ? static_cast<int>(sets->size()) : 0;
  }

 private:
  // One complete rule set, replaced as a whole; the lock only guards the copy of the reference.
  std::shared_ptr<const RuleSets> Current() const {
    std::lock_guard lk(mu_);
    return rule_sets_;
  }

  std::string dir_;
  mutable std::mutex mu_;
  std::shared_ptr<const RuleSets> rule_sets_;
};

}  // namespace

// The caller has to call Reload before the rules in the directory take effect.
std::shared_ptr<Engine> NewEngine(const std::string& rules_dir) {
  return std::make_shared<EngineImpl>(rules_dir);
}

}  // namespace vigil::yamlrules
