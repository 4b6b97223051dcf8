#pragma once

// The Cookie request header as the transaction records it in REQUEST_COOKIES.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::cookies {

// Names with their values in text order; names in order of first appearance.
using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Blank, tab, CR and LF are white space; a piece without "=" has an empty value; empty names are
// dropped; values are kept as sent (no quote removal, no decoding).
Pairs ParseCookies(std::string_view header);

}  // namespace tessark::cookies
