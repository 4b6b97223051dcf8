#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/uam/uam.h"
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

// The stored switch, false with a warning when it cannot be read.
bool ReadEnabled(Store& store);

// The first active rule of the host (admin-owned first, then by id) that blocks one of the
// targets; nothing when attack mode is off or the rules cannot be read. Counts every match in
// the statistics.
MatchResult MatchRules(Store& store, std::string_view host, const std::vector<std::string>& uris);

}  // namespace vigil::uam
