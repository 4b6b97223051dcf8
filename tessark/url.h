#pragma once

// The URL pieces the transaction needs: request-target parsing with Go's ParseRequestURI rules,
// query decoding that never fails, and Cookie header parsing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace tessark::url {

struct RequestTarget {
  std::string scheme;
  std::string host;
  std::string path;       // decoded
  std::string raw_query;  // still encoded
  bool has_query = false;
  // The target in normal form: scheme://host, the escaped path, "?" and the raw query.
  std::string String() const;
  std::string escaped_path;
};

// An absolute path or an absolute URI; errors read as Go's: parse "<target>": <reason>.
vigil::Result<RequestTarget> ParseRequestURI(std::string_view target);

// "+" as blank, "%XX" decoded, a bad escape copied as is.
std::string QueryUnescape(std::string_view s);

// Names with their values in text order; names in order of first appearance.
using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
Pairs ParseQuery(std::string_view query, char separator, bool unescape);

// Cookie header: blank, tab, CR and LF are white space; empty names dropped.
Pairs ParseCookies(std::string_view header);

}  // namespace tessark::url
