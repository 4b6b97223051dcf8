#pragma once

// Text helpers of the engine: Unicode case mapping as Go's strings.ToLower/ToUpper (invalid
// bytes become U+FFFD when the text holds any non-ASCII byte).

#include <string>
#include <string_view>

namespace tessark {

std::string ToLower(std::string_view s);
// ToLower into a caller's buffer, which keeps its storage from call to call.
void ToLowerInto(std::string_view s, std::string& out);
std::string ToUpper(std::string_view s);
// Whether ToLower(s) == s, without building a copy in the ASCII case.
bool IsLower(std::string_view s);

}  // namespace tessark
