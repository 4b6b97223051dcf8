#pragma once

#include <string_view>

#include "internal/uam/uam.h"
#include "pkg/gojson/gojson.h"

// JSON forms of the attack-mode records: written with the members in their fixed order (the API
// replies, the stored paths text, the commands' output), and read the way Go's decoder reads a
// record (pkg/gojson).
namespace vigil::uam {

using gojson::Json;
using gojson::MemberFold;

Json PathsToJson(const PathMatchers* paths);
Json RuleToJson(const Rule& rule);
Json CounterToJson(const Counter& counter);

// Decodes the value of `paths` (an object) into matchers; the error text says what was wrong.
Result<PathMatchers> DecodePathMatchers(const Json& value);

// One JSON document as Go's decoder accepts it.
inline Result<Json> ParseJson(std::string_view text) { return gojson::ParseWhole(text); }

}  // namespace vigil::uam
