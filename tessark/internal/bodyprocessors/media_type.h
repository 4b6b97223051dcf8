#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

// A parsed media type (Content-Type or Content-Disposition value): the lower-cased type and its
// parameters with lower-cased names.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Parses a media type with parameters the way mail and HTTP readers do: RFC 2045 tokens and
// quoted strings, RFC 2231 continuations and charset-encoded values, duplicate parameters refused.
// Error texts: "mime: no media type", "mime: expected slash after first token", "mime: expected
// token after slash", "mime: unexpected content after media subtype", "mime: invalid media
// parameter", "mime: duplicate parameter name".
vigil::Result<MediaType> ParseMediaType(std::string_view v);

// An RFC 2231 extended value "charset'language'percent-encoded" decoded, for the charsets
// utf-8 and us-ascii (any case); std::nullopt for another charset or a bad percent escape.
std::optional<std::string> DecodeExtendedValue(std::string_view s);

// RFC 2045 tspecials, and the characters of a token (printable ASCII but tspecials).
bool IsTSpecial(char c);
bool IsTokenChar(char c);

// "content-type" -> "Content-Type": the canonical form of a MIME header name.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tessark::bodyprocessors
