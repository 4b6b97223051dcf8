#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The pure matching logic behind the operators: numbers, address lists, validators, list files
// and the pattern rewriting of rx and restpath. Nothing here depends on a transaction.
namespace tessark::operators {

// A signed decimal integer (optional "+" or "-", digits only); anything else is 0; values beyond
// the 64-bit range saturate at the nearest bound.
int64_t ParseNumber(std::string_view s);

// A list of IPv4 and IPv6 networks. IPv4-mapped IPv6 addresses count as IPv4, in the list and in
// the values tested.
class IpList {
 public:
  // Comma-separated entries; a bare address is a single host; entries that do not parse are
  // dropped silently.
  static IpList Parse(std::string_view list);
  bool Contains(std::string_view address) const;
  size_t Size() const { return nets_.size(); }

 private:
  struct Net {
    bool v4;
    std::array<uint8_t, 16> addr;  // v4 uses the first 4 bytes
    int prefix;
  };
  static bool Match(const Net& n, bool v4, const std::array<uint8_t, 16>& a);
  std::vector<Net> nets_;
};

// The lines of a list file: trimmed of white space, with blank lines and "#" comments skipped.
// Reading stops at a line of 65536 bytes or more, keeping the lines before it; `too_long` is then
// called with the 1-based line number.
std::vector<std::string> ListLines(std::string_view data,
                                   const std::function<void(size_t line)>& too_long);

// The set of valid bytes of validateByteRange ("32-126,9"). Errors: the number parser's, or
// "invalid byte %d".
vigil::Result<std::array<bool, 256>> ParseByteRanges(std::string_view arg);

// True when some "%" is not followed by two hexadecimal digits.
bool InvalidUrlEncoding(std::string_view value);

// The national-id checks of validateNid.
bool CheckChileanRut(std::string_view text);
bool CheckUsSsn(std::string_view text);

// Whether an rx argument needs the byte engine: after replacing each \xHH escape by its byte the
// pattern is not valid UTF-8.
bool NeedsByteEngine(std::string_view pattern);

// A restpath template as an expression with one named group per {name}, and the group names in
// the order they were written.
struct RestPath {
  std::string pattern;
  std::vector<std::string> names;
};
RestPath RestPathPattern(std::string_view tmpl);

// The 1-based index of each named group "(?P<name>" or "(?<name>" in the pattern, counting every
// capturing group; names without a group are left out.
std::vector<std::pair<std::string, int>> NamedGroupIndexes(std::string_view pattern);

}  // namespace tessark::operators
