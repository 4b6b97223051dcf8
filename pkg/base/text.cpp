/*
 * Converts between UTF-8 text and runes, and between text and numbers or durations, with quoting,
 * trimming, splitting and case mapping on top. DecodeRune is the base for the functions that look
 * past ASCII: it reports a bad byte as U+FFFD with size 1, while a U+FFFD really present in the
 * text has size 3, so callers test both values together. Parse failures quote the offending input
 * through GoQuote and are returned as error results. Nothing here keeps state between calls, and
 * the functions returning string views point into the caller's text, which must outlive them.
 */
#include "pkg/base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vigil::base {

namespace {

// Indexed by one nibble, 0 to 15, so callers shift or mask before the lookup.
constexpr char kHex[] = "0123456789abcdef";

std::string QuoteOf(std::string_view s) { return GoQuote(s); }

}  // namespace

// The range U+2000 to U+200A is tested in the default branch. U+FFFD is not in the set, so an
// undecodable byte never counts as white space.
bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Size is set to 1 before the lead byte is examined and raised only after the whole sequence
// passes, so every early return skips just one byte and a caller's loop always advances. For E2 82
// AC, r goes from 0x2 to 0x82 to 0x20AC, and size becomes 3.
char32_t DecodeRune(std::string_view s, size_t& size) {
  if (s.empty()) {
    size = 0;
    return 0xFFFD;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  size = 1;
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Leads above F4
  // would exceed U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < need) return 0xFFFD;
  for (size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone can't rule out everything: E0 80 80 has a valid shape but decodes to 0,
  // below the three-byte minimum of 0x800. Surrogates and values past U+10FFFF are refused here
  // too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  size = need;
  return r;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most texts are mostly ASCII.
    if (i + 8 <= s.size()) {
      // The copy through memcpy avoids an unaligned read. The mask picks the top bit of each of
      // the eight bytes, so byte order does not matter.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    // The size test lets a correctly encoded U+FFFD pass as valid text.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// The payload is cut into six-bit groups from the top down. U+00E9 gives C0 | 3 = C3, then 80 | 29
// hex = A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(char32_t r) {
  // The space is accepted by hand because its category, space separator, is not in the list below.
  // Other separators, such as U+00A0, fall to the default and are not printable.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Valid text is copied unchanged after one scan. Otherwise each undecodable byte grows to the
// three bytes of U+FFFD, so a truncated two-byte sequence yields two replacements.
std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = DecodeRune(s.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Each turn of the loop either copies a plain run or handles one rune, and it appends to out
// without clearing what is already there.
void AppendGoQuoted(std::string& out, std::string_view s, bool ascii_only, bool with_quotes) {
  if (with_quotes) out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII, most of any text, are copied whole.
    size_t run = i;
    // Bytes from 0x80 up end the run whether char is signed or not: they are negative in one case
    // and not below 0x7F in the other.
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') {
      ++run;
    }
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    char32_t r = c;
    if (c >= 0x80) {
      r = DecodeRune(s.substr(i), n);
      // An undecodable byte is written from its raw value c, since r has already become U+FFFD and
      // the original byte would be lost.
      if (r == 0xFFFD && n == 1) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        ++i;
        continue;
      }
    }
    // The index moves on before any output, so the continue statements below can't process the
    // same rune twice.
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    // The ASCII range is settled without a category lookup. For higher runes, ascii_only forces an
    // escape even when the rune is printable.
    if (r < 0x80 ? (r >= 0x20 && r != 0x7F) : (!ascii_only && IsPrintRune(r))) {
      AppendRune(out, r);
      continue;
    }
    // The continue statements inside the switch resume the outer while loop. Only runes without a
    // short escape reach the numeric forms below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
  }
  if (with_quotes) out.push_back('"');
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendGoQuoted(out, s, false, true);
  return out;
}

std::string GoQuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendGoQuoted(out, s, true, true);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built backwards, as Go's time.Duration.format does.
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the most negative count correct, as its magnitude does
  // not fit in int64_t.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string rev;
  // Takes prec decimal digits off x and returns what is left. Trailing zeros are skipped until a
  // nonzero digit appears, and if none does, the decimal point is left out as well.
  auto frac = [&rev](uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = x % 10;
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      x /= 10;
    }
    if (print) rev.push_back('.');
    return x;
  };
  auto integer = [&rev](uint64_t x) {
    if (x == 0) {
      rev.push_back('0');
      return;
    }
    while (x > 0) {
      rev.push_back(static_cast<char>('0' + x % 10));
      x /= 10;
    }
  };
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    rev.push_back('s');
    int prec;
    // Below one second the largest unit that gives a whole part of at least 1 is used. 1500000
    // falls in the last branch, where six fraction digits reduce to "5" and the whole part is 1,
    // giving "1.5ms".
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = frac(u, prec);
    integer(u);
  } else {
    rev.push_back('s');
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    // Larger units appear only when nonzero, but the smaller ones are then kept even at zero, so
    // three minutes reads "3m0s" and one hour "1h0m0s".
    if (u > 0) {
      rev.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        integer(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// Reads an optional sign, then number and unit pairs that are added up in nanoseconds, so "1m30s"
// is 60 s plus 30 s. Pairs may come in any order and may repeat a unit. The sign applies to the
// whole sum.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteOf(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number allowed without a unit, also after a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // One above the largest int64_t, so the magnitude of the most negative duration still fits while
  // parsing. Positive results are limited again at the end.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1.0;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying so that v * 10 plus a digit stays within 64 bits. The second
      // check then catches the few values just above the limit.
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits too many for f are consumed but ignored. They cost precision only,
        // whereas an oversized whole part is an error.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = pl2 != s.size();
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs up to the next digit or point, so a blank inside the text becomes part of the
    // unit and makes it unknown.
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + QuoteOf(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000ULL;
    else if (u == "m")
      unit = 60ULL * 1000000000ULL;
    else if (u == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return Fail("time: unknown unit " + QuoteOf(u) + " in duration " + QuoteOf(orig));
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is f / scale of one unit. For "1.5h", f is 5 and scale is 10, which adds half
      // of 3600 s to the whole hour, 90 minutes in total.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // With d at 2^63 the unsigned negation gives exactly the smallest int64_t, a value the positive
  // branch has to refuse.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t(0) - d));
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

enum class NumErr { kOk, kSyntax, kRange };

// Handles unsigned digits only, and a sign counts as a syntax error. The out value is written only
// on kOk.
NumErr ParseUintCore(std::string_view s, int base, int bits, uint64_t& out) {
  if (s.empty()) return NumErr::kSyntax;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. "0x" alone is treated as octal instead and
      // fails on the x.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        // A lone "0" has no digits left after its octal prefix is removed, so it is answered here.
        if (s.empty()) {
          out = 0;
          return NumErr::kOk;
        }
      }
    }
  }
  if (base < 2 || base > 36) return NumErr::kSyntax;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for full width.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    int dv;
    if (c >= '0' && c <= '9')
      dv = c - '0';
    else if (c >= 'a' && c <= 'z')
      dv = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      dv = c - 'A' + 10;
    else
      return NumErr::kSyntax;
    if (dv >= base) return NumErr::kSyntax;
    // The scan goes on after an overflow so that a bad character later in the text still reports a
    // syntax error, which takes priority over range.
    if (range) continue;
    // Tests n * base + dv > max without computing it. With 8 bits in base 10 and n at 25, digit 5
    // passes (250 / 10 = 25) and gives 255, while digit 6 fails (249 / 10 = 24).
    if (n > (max - uint64_t(dv)) / uint64_t(base)) {
      range = true;
      continue;
    }
    n = n * uint64_t(base) + uint64_t(dv);
  }
  if (range) return NumErr::kRange;
  out = n;
  return NumErr::kOk;
}

Error NumError(std::string_view fn, std::string_view s, NumErr e) {
  return Error(fmt::format("strconv.{}: parsing {}: {}", fn, GoQuote(s),
                           e == NumErr::kSyntax ? "invalid syntax" : "value out of range"));
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  uint64_t v = 0;
  NumErr e = ParseUintCore(s, base, bits, v);
  if (e != NumErr::kOk) return Fail(NumError("ParseUint", s, e));
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(NumError("ParseInt", s, NumErr::kSyntax));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  // The magnitude is parsed at full width and the signed limit is applied afterwards, because that
  // limit depends on the sign. Errors quote s with its sign, not body.
  NumErr e = ParseUintCore(body, base, 64, u);
  if (e == NumErr::kSyntax) return Fail(NumError("ParseInt", s, e));
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "-128" is accepted
  // and "128" is out of range.
  uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (e == NumErr::kRange || (!neg && u >= cutoff) || (neg && u > cutoff)) {
    return Fail(NumError("ParseInt", s, NumErr::kRange));
  }
  return neg ? static_cast<int64_t>(uint64_t(0) - u) : static_cast<int64_t>(u);
}

std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// Trims the front rune by rune, then the back. The result is a view into s, and all-blank input
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n;
    char32_t r = DecodeRune(s, n);
    if (!IsWhiteSpace(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one rune.
    size_t start = s.size() - 1;
    // A rune has at most three continuation bytes, so the walk back stops after four bytes even in
    // malformed text.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    size_t n;
    char32_t r = DecodeRune(s.substr(start), n);
    // The decoded rune must end exactly at the end of the text. For a space followed by a stray
    // 0x80, the walk lands on the space, which is one byte long; without this check both bytes
    // would be trimmed.
    if (start + n != s.size()) {
      r = 0xFFFD;
      start = s.size() - 1;
    }
    if (!IsWhiteSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Start holds the beginning of the open field, or npos between fields, so a run of several blanks
// yields no empty entries. A field still open at the end is added after the loop.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    char32_t r = static_cast<unsigned char>(s[i]);
    if (r >= 0x80) r = DecodeRune(s.substr(i), n);
    bool space = IsWhiteSpace(r) && !(r == 0xFFFD && n == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Bytes outside A to Z are kept as they are, so multi-byte UTF-8 passes through intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Case mapping

namespace {

// Pure ASCII takes a bytewise path that keeps the length. Other text is decoded and re-encoded,
// and its byte length may change. The input must not be a view of out, which is cleared before the
// second path reads s.
template <bool kLower>
void MapCaseInto(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // Copy, then map in place: a loop the compiler can vectorise.
    out.assign(s.data(), s.size());
    for (char& c : out) {
      if (kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!kLower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return;
  }
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), size);
    if (size == 0) size = 1;
    // The mapping gives one rune for one rune, so mappings that expand to several letters are not
    // applied. An undecodable byte arrives as U+FFFD and is written as its three bytes.
    char32_t m = kLower ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)))
                        : static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
    AppendRune(out, m);
    i += size;
  }
}

template <bool kLower>
std::string MapCase(std::string_view s) {
  std::string out;
  MapCaseInto<kLower>(s, out);
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase<true>(s); }
std::string ToUpper(std::string_view s) { return MapCase<false>(s); }
void ToLowerInto(std::string_view s, std::string& out) { MapCaseInto<true>(s, out); }

// The first non-ASCII byte switches to a full comparison with the mapped text. An invalid byte
// makes that comparison false, since mapping replaces it.
bool IsLower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return ToLower(s) == s;
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace vigil::base
