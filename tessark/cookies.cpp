/*
 * Splits a Cookie header at semicolons and groups the values by exact, case-sensitive name, using
 * an index from each name to its position in the result.
 */
#include "tessark/cookies.h"

#include <unordered_map>

namespace tessark::cookies {

Pairs ParseCookies(std::string_view header) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
  };
  Pairs out;
  std::unordered_map<std::string, size_t> index;
  std::string_view text = trim(header);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (!piece.empty()) {
      std::string_view name = piece, value;
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        name = trim(piece.substr(0, eq));
        // Only the first "=" separates, so a=b=c gives the value b=c.
        value = piece.substr(eq + 1);
      }
      if (!name.empty()) {
        // Positions stay valid when out reallocates, as pointers would not. For "a=1; b=2; a=3"
        // the result is a with 1 and 3, then b with 2.
        auto [it, inserted] = index.try_emplace(std::string(name), out.size());
        if (inserted) out.emplace_back(std::string(name), std::vector<std::string>{});
        out[it->second].second.emplace_back(value);
      }
    }
    if (end == text.size()) break;
  }
  return out;
}

}  // namespace tessark::cookies
