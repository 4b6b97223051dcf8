/*
 * Decides matches on plain strings and rewrites patterns, keeping no state between calls except
 * the networks stored in an IpList. Addresses take one path: entries and tested values are both
 * brought to one layout, with IPv4 in the first four bytes and zeros behind, so that a match is a
 * mask and an array comparison. Byte ranges report malformed input as an error; numbers and
 * address lists absorb it as 0 or as a dropped entry. The pattern helpers scan text by hand and
 * compile nothing.
 */
#include "tessark/internal/operators/matchers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"

namespace tessark::operators {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with IsHex; whatever is neither a digit nor a
// lower-case letter is taken for "A" to "F".
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Returns one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty string gives one empty piece. The pieces are views into `s` and must not
// outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Expects the IPv4 address in the last four bytes and moves it to the front. The other twelve must
// be cleared because Match compares all sixteen.
void ToV4(std::array<uint8_t, 16>& a) {
  std::copy(a.begin() + 12, a.end(), a.begin());
  std::fill(a.begin() + 4, a.end(), 0);
}

// Parses an address: IPv4 into the first 4 bytes (v4 = true) or IPv6 into 16 bytes.
bool ParseAddr(std::string_view text, bool& v4, std::array<uint8_t, 16>& out) {
  const auto parsed = vigil::ipaddr::ParseIpText(text, false);
  if (!parsed) return false;
  v4 = parsed->v4;
  out = parsed->addr.bytes;
  if (v4) ToV4(out);
  return true;
}

bool IsMapped(const std::array<uint8_t, 16>& a) {
  vigil::ipaddr::IpAddr ip;
  ip.bytes = a;
  return ip.Is4();
}

// Clears everything after the first `bits` bits. With 20, bytes 0 and 1 stay whole, byte 2 keeps
// four bits (0xff << 4, cut to 0xf0 by the cast) and the rest become 0.
void MaskTo(std::array<uint8_t, 16>& a, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    a[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

}  // namespace

int64_t ParseNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return 0;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further than the positive one.
  const uint64_t limit = neg ? kMaxPos + 1 : kMaxPos;
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass the limit without computing it, as that could overflow.
    // At v = 922337203685477580 and the positive limit, d = 7 still fits, while for d = 8 the
    // quotient drops to 922337203685477579 and the value saturates.
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  // The lowest value has no positive counterpart in int64_t, so it cannot be made by negation.
  if (neg) return v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

IpList IpList::Parse(std::string_view list) {
  IpList out;
  for (std::string_view raw : Split(list, ',')) {
    std::string_view entry = vigil::base::TrimSpace(raw);
    if (entry.empty()) continue;
    const auto parsed = vigil::ipaddr::ParsePrefix(
        entry, {.bare_address = true, .leading_zeros = true, .any_length_digits = true});
    if (!parsed) continue;
    Net n{};
    n.v4 = parsed->v4;
    n.addr = parsed->addr.bytes;
    if (n.v4) ToV4(n.addr);
    const int prefix = parsed->bits.value_or(n.v4 ? 32 : 128);  // a bare address is one host
    if (n.v4) {
      MaskTo(n.addr, prefix);
      n.prefix = prefix;
    } else {
      MaskTo(n.addr, prefix);
      if (IsMapped(n.addr)) {
        // An IPv4-mapped network is an IPv4 network; its mask keeps only its last 32 bits.
        ToV4(n.addr);
        n.v4 = true;
        n.prefix = std::max(0, prefix - 96);
      } else {
        n.prefix = prefix;
      }
    }
    out.nets_.push_back(n);
  }
  return out;
}

// Parse has already masked n.addr, so only the tested address needs it here. The family check
// comes first because both families share the array, and a prefix of 0 would otherwise match
// across them.
bool IpList::Match(const Net& n, bool v4, const std::array<uint8_t, 16>& a) {
  if (n.v4 != v4) return false;
  std::array<uint8_t, 16> masked = a;
  MaskTo(masked, n.prefix);
  return masked == n.addr;
}

bool IpList::Contains(std::string_view address) const {
  if (nets_.empty()) return false;
  bool v4 = false;
  std::array<uint8_t, 16> a{};
  if (!ParseAddr(address, v4, a)) return false;
  if (!v4 && IsMapped(a)) {
    ToV4(a);
    v4 = true;
  }
  return std::any_of(nets_.begin(), nets_.end(), [&](const Net& n) { return Match(n, v4, a); });
}

std::vector<std::string> ListLines(std::string_view data,
                                   const std::function<void(size_t)>& too_long) {
  std::vector<std::string> out;
  size_t line_no = 0;
  auto st = vigil::base::ScanLines(data, [&](std::string_view line) {
    // Counted before blank lines and comments are dropped, so that the number reported is the
    // line's place in the file.
    ++line_no;
    line = vigil::base::TrimSpace(line);
    if (!line.empty() && line[0] != '#') out.emplace_back(line);
    return true;
  });
  // The overlong line never reaches the callback, so it is the one after the last line counted.
  if (!st && too_long) too_long(line_no + 1);
  return out;
}

vigil::Result<std::array<bool, 256>> ParseByteRanges(std::string_view arg) {
  std::array<bool, 256> valid{};
  auto read = [](std::string_view text) -> vigil::Result<int64_t> {
    auto v = vigil::base::ParseInt(text, 10, 64);
    if (!v) return std::unexpected(v.error());
    // The range check also keeps the value usable as an index into the table.
    if (*v < 0 || *v > 255) return vigil::Failf("invalid byte {}", *v);
    return *v;
  };
  for (std::string_view raw : Split(arg, ',')) {
    std::string_view entry = vigil::base::TrimSpace(raw);
    // The first dash splits the entry, so "-1" is a range with an empty lower bound and fails in
    // the number parser. Only the entry as a whole is trimmed: "1- 2" fails on the space.
    if (size_t dash = entry.find('-'); dash != std::string_view::npos) {
      auto lo = read(entry.substr(0, dash));
      if (!lo) return std::unexpected(lo.error());
      auto hi = read(entry.substr(dash + 1));
      if (!hi) return std::unexpected(hi.error());
      // A reversed range such as "9-5" adds no byte and is no error.
      for (int64_t b = *lo; b <= *hi; ++b) valid[static_cast<size_t>(b)] = true;
    } else {
      auto v = read(entry);
      if (!v) return std::unexpected(v.error());
      valid[static_cast<size_t>(*v)] = true;
    }
  }
  return valid;
}

bool InvalidUrlEncoding(std::string_view value) {
  size_t i = 0;
  while ((i = value.find('%', i)) != std::string_view::npos) {
    // Both digits must lie inside the value: "%4" has i + 2 = 2 and size 2, so it is invalid
    // before anything past the end is read.
    if (i + 2 >= value.size() || !IsHex(value[i + 1]) || !IsHex(value[i + 2])) return true;
    i += 3;
  }
  return false;
}

bool CheckChileanRut(std::string_view text) {
  // Measures the raw text, dots and dash included, before anything is filtered out.
  if (text.size() <= 7) return false;
  std::string kept;
  for (char c : text) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (IsDigit(l) || l == 'k') kept.push_back(l);
  }
  if (kept.empty()) return false;
  char verifier = kept.back();
  std::string_view body(kept.data(), kept.size() - 1);
  // The body read as a number; a body that is not one (it holds a "k") counts as 0.
  uint64_t number = 0;
  // Eighteen digits are sure to fit in 64 bits, so the loop cannot overflow.
  if (!body.empty() && std::all_of(body.begin(), body.end(), IsDigit) && body.size() <= 18) {
    for (char c : body) number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  // The digits are taken from the right and weighted 2, 3, 4, 5, 6, 7, then 2 again.
  uint64_t sum = 0, factor = 2;
  for (; number > 0; number /= 10) {
    sum += (number % 10) * factor;
    factor = factor == 7 ? 2 : factor + 1;
  }
  uint64_t r = sum % 11;
  // For remainders 2 to 10 the verifier is 11 - r, a single digit from 9 down to 1. Remainders 0
  // and 1 would give 11 and 10, so they have characters of their own.
  char expected = r == 0 ? '0' : r == 1 ? 'k' : static_cast<char>('0' + (11 - r));
  return verifier == expected;
}

bool CheckUsSsn(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (IsDigit(c)) digits.push_back(c);
  }
  // At least nine digits must be left, since num() reads positions 0 to 8 without a check.
  if (digits.size() <= 8) return false;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (digits[i] - '0');
    return v;
  };
  int area = num(0, 3), group = num(3, 2), serial = num(5, 4);
  if (area == 0 || group == 0 || serial == 0 || area >= 740 || area == 666) return false;
  // Turns down made-up numbers: one digit repeated, or each digit one above the digit before it,
  // as in 123456789.
  bool all_same = true, ascending = true;
  for (size_t i = 1; i < digits.size(); ++i) {
    if (digits[i] != digits[0]) all_same = false;
    if (digits[i] != digits[i - 1] + 1) ascending = false;
  }
  return !all_same && !ascending;
}

bool NeedsByteEngine(std::string_view pattern) {
  std::string copy;
  copy.reserve(pattern.size());
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '\\') {
      copy.push_back(pattern[i++]);
      continue;
    }
    // Too short to hold a whole \xHH, so the rest is taken literally.
    if (pattern.size() - i < 4) {
      copy.append(pattern.substr(i));
      break;
    }
    if (pattern[i + 1] == 'x' && IsHex(pattern[i + 2]) && IsHex(pattern[i + 3])) {
      copy.push_back(static_cast<char>(HexVal(pattern[i + 2]) << 4 | HexVal(pattern[i + 3])));
      i += 4;
    } else {
      // Only the backslash is consumed, so the next character is examined afresh and, if it is a
      // backslash too, may itself begin an escape.
      copy.push_back('\\');
      ++i;
    }
  }
  return !vigil::base::ValidUtf8(copy);
}

RestPath RestPathPattern(std::string_view tmpl) {
  RestPath out;
  std::string text;
  for (char c : tmpl) {
    if (c == '/') text.push_back('\\');
    text.push_back(c);
  }
  // Tokens "{name}" as the expression \{([^\}]+)\} finds them, left to right.
  std::vector<std::string> tokens;
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string::npos) {
    size_t close = text.find('}', i + 1);
    if (close == std::string::npos) break;
    // "{}" names nothing and stays in the text as it is.
    if (close == i + 1) {
      ++i;
      continue;
    }
    tokens.push_back(text.substr(i, close - i + 1));
    out.names.push_back(text.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  for (size_t t = 0; t < tokens.size(); ++t) {
    // Tokens are replaced in the order found, each at its first remaining occurrence, so a
    // repeated token gets its own group each time. The inserted text has no closing brace and so
    // cannot be mistaken for a later token.
    size_t at = text.find(tokens[t]);
    if (at == std::string::npos) continue;
    text.replace(at, tokens[t].size(), fmt::format("(?P<{}>[^?/]+)", out.names[t]));
  }
  out.pattern = std::move(text);
  return out;
}

std::vector<std::pair<std::string, int>> NamedGroupIndexes(std::string_view p) {
  std::vector<std::pair<std::string, int>> out;
  int group = 0;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {  // \Q...\E quotes everything literally
        size_t e = p.find("\\E", i + 2);
        if (e == std::string_view::npos) break;
        // Leaves i on the "E", and the loop's own step moves past it. Without a closing \E the
        // rest is literal and holds no groups.
        i = e + 1;
      } else {
        ++i;
      }
      continue;
    }
    // Inside a class a parenthesis is an ordinary character and opens no group.
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
      continue;
    }
    if (c != '(') continue;
    std::string_view rest = p.substr(i + 1);
    // A plain "(" captures as well; it has no name but takes up a number.
    if (rest.empty() || rest[0] != '?') {
      ++group;
      continue;
    }
    size_t name_at = 0;
    if (rest.starts_with("?P<")) {
      name_at = 3;
    } else if (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!")) {
      name_at = 2;
    } else {
      continue;  // a non-capturing group or flags
    }
    // Counted before the name is read, so the groups after it keep their right numbers even when
    // the closing ">" is missing.
    ++group;
    size_t close = rest.find('>', name_at);
    if (close != std::string_view::npos) {
      out.emplace_back(std::string(rest.substr(name_at, close - name_at)), group);
    }
  }
  return out;
}

}  // namespace tessark::operators
