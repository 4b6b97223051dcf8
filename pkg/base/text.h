#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// Text helpers that reproduce the exact forms operators see in logs and command output: Go-style
// quoting, duration texts and number-parsing errors.
namespace vigil::base {

// Go's strconv.Quote: double quotes, backslash escapes, \xNN for invalid UTF-8 bytes, \u/\U for
// runes that are not printable.
std::string GoQuote(std::string_view s);
// Go's strconv.QuoteToASCII: as GoQuote, but every non-ASCII rune is escaped too.
std::string GoQuoteASCII(std::string_view s);
// Appends the quoted form; `ascii_only` escapes every non-ASCII rune; `with_quotes` adds the
// surrounding double quotes.
void AppendGoQuoted(std::string& out, std::string_view s, bool ascii_only, bool with_quotes);

// Decodes one UTF-8 rune at the start of `s`; an invalid or truncated sequence consumes one byte
// and yields U+FFFD. Returns the rune and sets `size` (0 for an empty input).
char32_t DecodeRune(std::string_view s, size_t& size);
// Go's unicode.IsSpace: the ASCII blanks, U+0085, U+00A0 and the Unicode space separators.
bool IsWhiteSpace(char32_t r);
// Go's utf8.Valid.
bool ValidUtf8(std::string_view s);
// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD, as Go's JSON
// decoder reads strings (nlohmann-json refuses such bytes).
std::string SanitizeUtf8(std::string_view s);
// Appends the UTF-8 encoding of a rune.
void AppendRune(std::string& out, char32_t r);
// The value of a hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Go's unicode.IsPrint: categories L, M, N, P, S and U+0020.
bool IsPrintRune(char32_t r);

// Go's time.Duration.String: "0s", "1.5ms", "1m30.5s", "1h0m0s", "400µs".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration with its error texts ("time: invalid duration \"x\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's strconv.ParseInt/ParseUint (base 0 detects 0x, 0o, 0b and a leading 0 for octal), with
// Go's error texts: `strconv.ParseInt: parsing "12a": invalid syntax`.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);

// Go's %v of a list of texts: "[a b c]".
std::string GoList(const std::vector<std::string>& items);

// Unicode White_Space trimming, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// Go's strings.Fields: the runs between Unicode White_Space characters.
std::vector<std::string_view> Fields(std::string_view s);
// ASCII lower-casing.
std::string AsciiLower(std::string_view s);
// Unicode simple case mapping per rune, as Go's strings.ToLower/ToUpper; when the text holds any
// non-ASCII byte, each invalid byte becomes U+FFFD in the result.
std::string ToLower(std::string_view s);
// ToLower into a caller's buffer, which keeps its storage from call to call.
void ToLowerInto(std::string_view s, std::string& out);
std::string ToUpper(std::string_view s);
// Whether ToLower(s) == s, without building a copy in the ASCII case.
bool IsLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace vigil::base
