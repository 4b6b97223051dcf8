#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// JSON documents whose bytes the control protocol's peers and operators rely on, encoded as Go's
// encoder does (strings through vigil::base::AppendJsonString, members in insertion order, the
// two-blank indented form). nlohmann's own dump differs in escapes and in empty containers.
namespace vigil::clirpc {

// Indented by two blanks per level, no trailing newline. Encoding stops once the text is longer
// than `limit` (the rest would be cut anyway), which leaves the text unfinished.
std::string EncodeJsonIndent(const nlohmann::ordered_json& v, size_t limit = std::string::npos);
// A command's JSON output: indented, a newline, through the output cap.
void WriteCappedJson(std::string& out, const nlohmann::ordered_json& v);

}  // namespace vigil::clirpc
