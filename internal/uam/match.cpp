/*
 * Decides whether a request target falls under an attack-mode rule. BuildSnapshot reads the store,
 * compiles the query expressions and converts the cookie lifetimes; MatchRules then answers from
 * that snapshot without touching the store or the shared expression table. Blocks and
 * MatchCondition serve a single rule or condition and look expressions up in the table instead,
 * and both ways end in Holds. A snapshot keeps the expressions it was built with, even when
 * StoreQueryRegex later replaces a table entry.
 */
#include "internal/uam/match.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"
#include "pkg/base/text.h"

namespace vigil::uam {

namespace {

// Together with std::equal_to<>, is_transparent lets find take a string_view without building a
// std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Patterns come only from the root-only API and the store, so the table never shrinks.
struct RegexTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, regex::RegexPtr, TextHash, std::equal_to<>> map;
};

RegexTable& Table() {
  // Never freed, so threads still running while the process exits can go on using it.
  static auto* table = new RegexTable();
  return *table;
}

}  // namespace

std::string_view RawQuery(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return {};
  return uri.substr(q + 1);
}

regex::RegexPtr CompiledQueryRegex(std::string_view pattern) {
  RegexTable& t = Table();
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.map.find(pattern); it != t.map.end()) return it->second;
  }
  // No lock is held while compiling, so a slow pattern does not hold up other lookups; two threads
  // may compile the same one.
  auto re = regex::Regex::Compile(pattern);
  if (!re) return nullptr;
  std::unique_lock lock(t.mu);
  // Another thread may have stored one meanwhile; its entry wins.
  auto [it, inserted] = t.map.try_emplace(std::string(pattern), std::move(*re));
  return it->second;
}

void StoreQueryRegex(std::string_view pattern, regex::RegexPtr re) {
  RegexTable& t = Table();
  std::unique_lock lock(t.mu);
  t.map.insert_or_assign(std::string(pattern), std::move(re));
}

namespace {

// One condition; `re` is the matcher's compiled expression for "query_regex".
bool Holds(const PathMatcher& m, std::string_view uri, const regex::Regex* re) {
  const std::string_view v = m.Value;
  const std::string_view c = m.Condition;
  if (c == "equals") return uri == v;
  if (c == "prefix") return uri.starts_with(v);
  if (c == "suffix") return uri.ends_with(v);
  if (c == "contains") return uri.find(v) != std::string_view::npos;
  if (c == "query_contains") {
    const std::string_view q = RawQuery(uri);
    // An empty value is found at position 0 of any text, so without the first test it would hold
    // for "/a" and "/a?" too.
    return !q.empty() && q.find(v) != std::string_view::npos;
  }
  if (c == "query_regex") {
    const std::string_view q = RawQuery(uri);
    return !q.empty() && re != nullptr && re->Match(q);
  }
  return false;
}

// `regexes`, when given, must have one entry per matcher in the same order; null means that
// expressions come from the shared table.
bool BlocksWith(const Rule& rule, const std::vector<regex::RegexPtr>* regexes,
                std::string_view uri) {
  if (!rule.Paths) return true;
  bool held = false;
  const auto& matchers = rule.Paths->Matchers;
  // Matchers are alternatives: the first that holds ends the loop.
  for (size_t i = 0; i < matchers.size() && !held; ++i) {
    const PathMatcher& m = matchers[i];
    // Owns the looked-up expression while `re` points to it.
    regex::RegexPtr looked_up;
    const regex::Regex* re = nullptr;
    if (regexes != nullptr) {
      re = (*regexes)[i].get();
    } else if (m.Condition == "query_regex") {
      looked_up = CompiledQueryRegex(m.Value);
      re = looked_up.get();
    }
    held = Holds(m, uri, re);
  }
  // With an empty matcher list nothing held, so "exclude" blocks every target and "include" none.
  if (rule.Paths->Mode == "exclude") return !held;
  if (rule.Paths->Mode == "include") return held;
  return false;
}

}  // namespace

bool MatchCondition(const PathMatcher& m, std::string_view uri) {
  const regex::RegexPtr re = m.Condition == "query_regex" ? CompiledQueryRegex(m.Value) : nullptr;
  return Holds(m, uri, re.get());
}

bool Blocks(const Rule& rule, std::string_view uri) { return BlocksWith(rule, nullptr, uri); }

CookieTTL CookieTTLSeconds(std::string_view ttl) {
  if (ttl.empty()) return {0, true};
  auto d = base::ParseDuration(ttl);
  if (!d || d->count() <= 0) return {0, false};
  // The cast cuts fractions: "10.9s" gives 10.
  return {std::chrono::duration_cast<std::chrono::seconds>(*d).count(), true};
}

Result<std::shared_ptr<const Snapshot>> BuildSnapshot(Store& store) {
  auto settings = store.Settings();
  if (!settings) return std::unexpected(settings.error());
  auto rules = store.ListRules({});
  if (!rules) return std::unexpected(rules.error());
  auto snap = std::make_shared<Snapshot>();
  // A switch that was never set counts as off.
  snap->enabled = settings->Enabled.value_or(false);
  for (Rule& rule : *rules) {
    // Such a rule must not reach matching: if its Paths were left null, it would block every
    // target of its domain.
    if (!rule.LoadError.empty()) {
      logging::LogError("uam: rule {} skipped: {}", rule.ID, rule.LoadError);
      continue;
    }
    CompiledRule c;
    if (rule.Paths) {
      for (const PathMatcher& m : rule.Paths->Matchers) {
        // The null for other conditions keeps index i here equal to index i in Matchers, which
        // BlocksWith relies on.
        c.regexes.push_back(m.Condition == "query_regex" ? CompiledQueryRegex(m.Value) : nullptr);
      }
    }
    c.ttl = CookieTTLSeconds(rule.CookieTtl);
    // Moved last, since the steps above still read `rule`; from here on only c.rule may be used.
    c.rule = std::move(rule);
    // The listing comes in the order matching wants, so each domain's list keeps it.
    snap->by_domain[c.rule.Domain].push_back(std::move(c));
  }
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

bool Enabled(const Snapshot* snap) {
  if (snap != nullptr && snap->enabled) return true;
  logging::LogTrace("uam: disabled in settings");
  return false;
}

MatchResult MatchRules(const Snapshot& snap, std::string_view host,
                       const std::vector<std::string>& uris) {
  if (!Enabled(&snap)) return {};
  const auto it = snap.by_domain.find(host);
  if (it == snap.by_domain.end()) return {};
  for (const CompiledRule& c : it->second) {
    const Rule& rule = c.rule;
    if (!rule.Active) {
      logging::LogTrace("uam: rule {} is not active, skipping", rule.ID);
      continue;
    }
    const std::string* blocked = nullptr;
    // All targets are tried on one rule before the next rule, so an earlier rule that blocks the
    // second target wins over a later one that blocks the first.
    for (const std::string& uri : uris) {
      if (BlocksWith(rule, &c.regexes, uri)) {
        blocked = &uri;
        break;
      }
    }
    if (blocked == nullptr) {
      logging::LogTrace("uam: rule {} is not match, skipping", rule.ID);
      continue;
    }
    // Spares the quoting of host and target on each match when tracing is off.
    if (logging::Enabled(logging::Level::kTrace)) {
      logging::LogTrace("uam: rule {} matches with domain {} and URI {}", rule.ID,
                        base::GoQuote(host), base::GoQuote(*blocked));
    }
    // The rule still matches; the result then carries 0 seconds, the same as for an empty
    // lifetime.
    if (!c.ttl.valid) {
      logging::LogWarning("uam: rule {} invalid cookie_ttl {}, using default", rule.ID,
                          base::GoQuote(rule.CookieTtl));
    }
    stat::AddUamTriggered();
    return {true, rule.ID, c.ttl.seconds};
  }
  return {};
}

}  // namespace vigil::uam
