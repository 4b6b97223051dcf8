#include "internal/uam/match.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"
#include "pkg/base/text.h"

namespace vigil::uam {

namespace {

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

bool MatchCondition(const PathMatcher& m, std::string_view uri) {
  const std::string_view v = m.Value;
  const std::string_view c = m.Condition;
  if (c == "equals") return uri == v;
  if (c == "prefix") return uri.starts_with(v);
  if (c == "suffix") return uri.ends_with(v);
  if (c == "contains") return uri.find(v) != std::string_view::npos;
  if (c == "query_contains") {
    const std::string_view q = RawQuery(uri);
    return !q.empty() && q.find(v) != std::string_view::npos;
  }
  if (c == "query_regex") {
    const std::string_view q = RawQuery(uri);
    if (q.empty()) return false;
    const regex::RegexPtr re = CompiledQueryRegex(v);
    return re != nullptr && re->Match(q);
  }
  return false;
}

bool Blocks(const Rule& rule, std::string_view uri) {
  if (!rule.Paths) return true;
  bool held = false;
  for (const PathMatcher& m : rule.Paths->Matchers) {
    if (MatchCondition(m, uri)) {
      held = true;
      break;
    }
  }
  if (rule.Paths->Mode == "exclude") return !held;
  if (rule.Paths->Mode == "include") return held;
  return false;
}

CookieTTL CookieTTLSeconds(std::string_view ttl) {
  if (ttl.empty()) return {0, true};
  auto d = base::ParseDuration(ttl);
  if (!d || d->count() <= 0) return {0, false};
  return {std::chrono::duration_cast<std::chrono::seconds>(*d).count(), true};
}

bool ReadEnabled(Store& store) {
  auto s = store.Settings();
  if (!s) {
    logging::LogWarning("uam: read settings: {}", s.error());
    return false;
  }
  if (s->Enabled.value_or(false)) return true;
  logging::LogTrace("uam: disabled in settings");
  return false;
}

MatchResult MatchRules(Store& store, std::string_view host, const std::vector<std::string>& uris) {
  if (!ReadEnabled(store)) return {};
  RuleFilter filter;
  filter.Domain = std::string(host);
  auto rules = store.ListRules(filter);
  if (!rules) {
    logging::LogWarning("uam: list rules for {}: {}", base::GoQuote(host), rules.error());
    return {};
  }
  for (const Rule& rule : *rules) {
    if (!rule.LoadError.empty()) {
      logging::LogError("uam: rule {} skipped: {}", rule.ID, rule.LoadError);
      continue;
    }
    if (!rule.Active) {
      logging::LogTrace("uam: rule {} is not active, skipping", rule.ID);
      continue;
    }
    const std::string* blocked = nullptr;
    for (const std::string& uri : uris) {
      if (Blocks(rule, uri)) {
        blocked = &uri;
        break;
      }
    }
    if (blocked == nullptr) {
      logging::LogTrace("uam: rule {} is not match, skipping", rule.ID);
      continue;
    }
    if (logging::Enabled(logging::Level::kTrace)) {
      logging::LogTrace("uam: rule {} matches with domain {} and URI {}", rule.ID,
                        base::GoQuote(host), base::GoQuote(*blocked));
    }
    const CookieTTL ttl = CookieTTLSeconds(rule.CookieTtl);
    if (!ttl.valid) {
      logging::LogWarning("uam: rule {} invalid cookie_ttl {}, using default", rule.ID,
                          base::GoQuote(rule.CookieTtl));
    }
    stat::AddUamTriggered();
    return {true, rule.ID, ttl.seconds};
  }
  return {};
}

}  // namespace vigil::uam
