/*
 * Turns form or query text into names with their lists of values, grouping repeats under the first
 * appearance of a name. Splitting comes before decoding, so an escaped separator or "=" stays data
 * inside its name or value.
 */
#include "tessark/internal/bodyprocessors/query.h"

#include <unordered_map>

namespace tessark::bodyprocessors {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, "J". Decoded output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view text,
                                                                         char sep, bool unescape) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::unordered_map<std::string, size_t> index;
  while (!text.empty()) {
    size_t cut = text.find(sep);
    std::string_view piece = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // A piece without "=" is a name with an empty value; "=x" is kept under an empty name.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string key = unescape ? QueryUnescape(k) : std::string(k);
    std::string value = unescape ? QueryUnescape(v) : std::string(v);
    // The map holds positions in `out`, which stay valid when the vector reallocates. Names are
    // compared after any decoding and by exact case.
    auto [it, inserted] = index.try_emplace(key, out.size());
    if (inserted) out.emplace_back(std::move(key), std::vector<std::string>{});
    out[it->second].second.push_back(std::move(value));
  }
  return out;
}

}  // namespace tessark::bodyprocessors
