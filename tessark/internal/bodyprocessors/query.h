#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::bodyprocessors {

// Splits a form body or query text at `sep` (empty pieces skipped), each piece at its first
// "="; with `unescape`, "+" becomes a blank and valid percent escapes are decoded (an invalid
// one is kept as written). Names in order of first appearance, each with its values in order.
std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view text,
                                                                         char sep, bool unescape);

}  // namespace tessark::bodyprocessors
