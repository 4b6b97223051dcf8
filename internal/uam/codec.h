#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/uam/uam.h"

// JSON forms of the attack-mode records: written with the members in their fixed order (the API
// replies, the stored paths text, the commands' output), and read the way Go's decoder reads a
// record: member names matched without regard to letter case, unknown members ignored, null
// leaving a field as it is.
namespace vigil::uam {

using Json = nlohmann::ordered_json;

Json PathsToJson(const PathMatchers* paths);
Json RuleToJson(const Rule& rule);
Json CounterToJson(const Counter& counter);

// Decodes the value of `paths` (an object) into matchers; the error text says what was wrong.
Result<PathMatchers> DecodePathMatchers(const Json& value);

// Parses one JSON document as Go's decoder would accept it: invalid UTF-8 is read as U+FFFD,
// nesting deeper than Go's limit is refused, nothing may follow the value.
Result<Json> ParseJson(std::string_view text);

// The last member whose name equals `name` ignoring ASCII case, or null.
const Json* MemberFold(const Json& object, std::string_view name);

}  // namespace vigil::uam
