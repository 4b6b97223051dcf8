#pragma once

#include <string>
#include <string_view>

// JSON output whose bytes peers and operators rely on, written the way the Go encoder writes it.
namespace vigil::base {

// Appends `s` as a JSON string: \" \\ \n \r \t \b \f; <, >, & as \u003c \u003e \u0026; U+2028
// and U+2029 escaped; other control bytes as \u00XX; each invalid UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

}  // namespace vigil::base
