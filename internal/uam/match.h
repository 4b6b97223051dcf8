#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/uam/uam.h"
#include "pkg/base/hash.h"
#include "pkg/regex/regex.h"

// Request matching of attack-mode rules: the path conditions, the process-wide table of compiled
// query expressions and the walk over a domain's rules.
namespace vigil::uam {

// The text after the first "?" of a request target; empty when there is none ("/a?" has none).
std::string_view RawQuery(std::string_view uri);

// Whether one condition holds for a target, compared byte for byte, never decoded.
bool MatchCondition(const PathMatcher& matcher, std::string_view uri);

// Whether the rule blocks the target: every target without matchers; otherwise by its mode.
bool Blocks(const Rule& rule, std::string_view uri);

// The compiled "query_regex" expression of a pattern: compiled and kept on the first use; null
// when the pattern does not compile (nothing is kept then, so it never holds).
regex::RegexPtr CompiledQueryRegex(std::string_view pattern);
// Puts an expression compiled by the payload checks into the table, replacing any entry.
void StoreQueryRegex(std::string_view pattern, regex::RegexPtr re);

// A rule's cookie lifetime in whole seconds; "" gives 0 and is valid, a text that is no
// duration or a duration of zero or less gives 0 and is invalid.
struct CookieTTL {
  int64_t seconds = 0;
  bool valid = true;
};
CookieTTL CookieTTLSeconds(std::string_view ttl);

// A rule as the request gate tests it: its query expressions compiled (null where a pattern does
// not compile, which then never holds) and its cookie lifetime converted.
struct CompiledRule {
  Rule rule;
  std::vector<regex::RegexPtr> regexes;  // one per matcher; null unless "query_regex"
  CookieTTL ttl;
};

// What the request gate answers from: the switch and the rules of each domain in the store's
// order (admin-owned first, then by id). Built from the store at start and after every change
// made through the service, published as a whole and never changed afterwards.
struct Snapshot {
  bool enabled = false;
  std::unordered_map<std::string, std::vector<CompiledRule>, base::SeededHash, std::equal_to<>>
      by_domain;
};

// Reads the switch and every rule from the store. A rule whose stored paths do not decode is
// left out, with an ERROR line.
Result<std::shared_ptr<const Snapshot>> BuildSnapshot(Store& store);

// Whether attack mode is on (TRACE when it is off); a missing snapshot is off.
bool Enabled(const Snapshot* snap);

// The first active rule of the host that blocks one of the targets; nothing when attack mode is
// off. Counts every match in the statistics.
MatchResult MatchRules(const Snapshot& snap, std::string_view host,
                       const std::vector<std::string>& uris);

}  // namespace vigil::uam
