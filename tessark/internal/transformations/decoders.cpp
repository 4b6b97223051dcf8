// Decoders that undo the encodings attackers use to hide payloads. Each one first looks for a byte
// that can start an escape and returns the input itself when there is none; the in-place decoders
// then write into one copy that never grows, since every escape is at least as long as its output.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "pkg/base/text.h"
#include "tessark/internal/transformations/functions.h"

namespace tessark::transformations::fn {
namespace {

constexpr int HexVal(unsigned char c) { return vigil::base::HexDigitValue(static_cast<char>(c)); }
constexpr bool IsHex(unsigned char c) { return HexVal(c) >= 0; }
constexpr bool IsOctal(unsigned char c) { return c >= '0' && c <= '7'; }
constexpr bool IsF(unsigned char c) { return c == 'f' || c == 'F'; }

// Both digits must have passed IsHex, since HexVal is negative for other bytes. '4' and '1' give 4
// << 4 | 1 = 0x41.
char HexByte(unsigned char hi, unsigned char lo) {
  return static_cast<char>(HexVal(hi) << 4 | HexVal(lo));
}

// Full-width ASCII (U+FF01 to U+FF5E) written as %uFFxx or \uFFxx folds to the ASCII character.
char FullWidth(char b, unsigned char d0, unsigned char d1) {
  auto u = static_cast<unsigned char>(b);
  // U+FF01 stands for '!' (0x21), so the low byte needs 0x20 added: "FF1C" gives 0x1C + 0x20 =
  // 0x3C, which is '<'. With other high digits the low byte is kept alone, so "0141" gives 0x41.
  if (u >= 0x01 && u <= 0x5E && IsF(d0) && IsF(d1)) return static_cast<char>(u + 0x20);
  return b;
}

// Prepares `buf` to hold the decoded copy: the bytes before `pos` unchanged.
void StartCopy(std::string_view in, size_t pos, std::string& buf) {
  buf.clear();
  // Reserving the input size up front spares reallocations while a decoder appends. `in` must not
  // view `buf`, which has just been emptied.
  buf.reserve(in.size());
  buf.append(in.substr(0, pos));
}

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  // 0 is the value of 'A', so bytes outside the alphabet need a different mark.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64 = MakeBase64Table();

// Collects six bits per character in acc and writes three bytes for every four characters. A
// character that is neither in the alphabet nor skipped ends the loop without an error, and what
// was decoded before it is still returned.
Res Base64(std::string_view in, std::string& buf, bool ext) {
  if (in.empty()) return Output{in, true};
  buf.clear();
  buf.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;
  for (unsigned char c : in) {
    if (c == '\r' || c == '\n') continue;
    // The extended form steps over these bytes, so "TW.Fu" still gives "Man"; the plain form stops
    // at the dot and gives "M".
    if (ext &&
        (c == '\t' || c == '\v' || c == '\f' || c == ' ' || c == 0x85 || c == 0xA0 || c == '.')) {
      continue;
    }
    int v = kBase64[c];
    if (v < 0) break;  // "=", a blank, a high byte or any other stranger ends the data
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      buf.push_back(static_cast<char>(acc >> 16));
      buf.push_back(static_cast<char>(acc >> 8));
      buf.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Two left-over characters hold 12 bits and give one byte; three hold 18 bits and give two.
  // "TWE" makes acc 79236: >> 10 is 77 ('M'), and >> 2 cut to eight bits is 97 ('a'). A single
  // left-over character has too few bits for a byte and is dropped.
  if (n == 2) {
    buf.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    buf.push_back(static_cast<char>(acc >> 10));
    buf.push_back(static_cast<char>(acc >> 2));
  }
  return Output{buf, true};
}

// --- HTML character references ---------------------------------------------------------------

struct NamedRef {
  std::string_view name;
  std::string_view value;
};
constexpr NamedRef kEntities[] = {
#include "tessark/internal/transformations/html_entities.inc"
};
constexpr size_t kLongestLegacyName = 6;  // the longest name valid without a final ';'

// For each first letter, the range of names that start with it: the search then looks at a few
// dozen names instead of all of them.
struct FirstLetterIndex {
  // Relies on kEntities being sorted bytewise by name, so that names with the same first letter
  // stand together and lower_bound works inside the range. Positions are 16 bits wide, which
  // limits the table to 65535 entries.
  uint16_t begin[256] = {};
  uint16_t end[256] = {};
  FirstLetterIndex() {
    for (size_t i = 0; i < std::size(kEntities); ++i) {
      auto c = static_cast<unsigned char>(kEntities[i].name[0]);
      // end[c] is at least 1 once a letter has been seen, so 0 marks its first name. A byte that
      // starts no name keeps 0 for both ends, an empty range in which FindEntity finds nothing.
      if (end[c] == 0) begin[c] = static_cast<uint16_t>(i);
      end[c] = static_cast<uint16_t>(i + 1);
    }
  }
};

// `name` comes without the '&' but with its ';' if it has one. It must not be empty, as name[0] is
// read.
const NamedRef* FindEntity(std::string_view name) {
  // Built on the first call and then shared; if several threads arrive at once, the language lets
  // one build it while the others wait.
  static const FirstLetterIndex index;
  auto c = static_cast<unsigned char>(name[0]);
  const NamedRef* first = kEntities + index.begin[c];
  const NamedRef* last = kEntities + index.end[c];
  auto it = std::lower_bound(first, last, name,
                             [](const NamedRef& e, std::string_view n) { return e.name < n; });
  if (it != last && it->name == name) return it;
  return nullptr;
}

// Windows-1252 meanings of the C1 range, as HTML5 maps numeric references 0x80 to 0x9F.
constexpr char32_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the reference starting at the '&' at in[0]; appends the result to `out` and returns
// the number of input bytes consumed.
size_t DecodeReference(std::string_view s, std::string& out) {
  // Each path returns at least 1, so the loop in HtmlEntityDecode moves forward whatever follows
  // the '&'.
  size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    size_t digits_start = i;
    // The largest value that gets multiplied is 0x110000, so x stays at or below 0x110000F, which
    // fits 32 bits. Whatever ends above 0x10FFFF becomes U+FFFD below.
    uint32_t x = 0;
    for (; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      int v = hex ? HexVal(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) break;
      // Saturate well above the largest code point so that long digit runs cannot wrap.
      x = x > 0x110000 ? 0x110000 : x * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    if (i == digits_start) {  // no digits: not a reference
      // Only the '&' is consumed; the caller copies the "#" or "#x" as plain text.
      out.push_back('&');
      return 1;
    }
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r = x;
    // For example, "&#147;" makes r 0x93, which picks entry 19 of kC1, U+201C.
    if (r >= 0x80 && r <= 0x9F) {
      r = kC1[r - 0x80];
    } else if (r == 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      r = 0xFFFD;
    }
    vigil::base::AppendRune(out, r);
    return i;
  }
  // Named reference: letters and digits, then an optional ';'.
  while (i < s.size() && IsAlnum(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) {
    out.push_back('&');
    return 1;
  }
  if (const NamedRef* e = FindEntity(name)) {
    out.append(e->value);
    return i;
  }
  // A legacy name may stand without its ';' in front of other letters ("&ampx").
  size_t max_len = std::min(name.size() - 1, kLongestLegacyName);
  for (size_t j = max_len; j > 1; --j) {
    if (const NamedRef* e = FindEntity(name.substr(0, j))) {
      out.append(e->value);
      return 1 + j;
    }
  }
  // An unknown name is copied as written, together with its '&' and any ';'.
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

Res Base64Decode(std::string_view in, std::string& buf) { return Base64(in, buf, false); }
Res Base64DecodeExt(std::string_view in, std::string& buf) { return Base64(in, buf, true); }

Res CssDecode(std::string_view in, std::string& buf) {
  size_t pos = in.find('\\');
  if (pos == std::string_view::npos) return Output{in, false};
  StartCopy(in, pos, buf);
  const size_t n = in.size();
  size_t i = pos;
  while (i < n) {
    char c = in[i];
    if (c != '\\') {
      buf.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a trailing backslash is dropped
    // Up to six digits belong to one escape, but only the last two make the byte: "\61b" is read
    // as three digits and gives 0x1B, not "ab".
    size_t cnt = 0;
    while (cnt < 6 && i + 1 + cnt < n && IsHex(static_cast<unsigned char>(in[i + 1 + cnt]))) ++cnt;
    if (cnt == 0) {
      if (in[i + 1] != '\n') buf.push_back(in[i + 1]);  // an escaped line feed is a continuation
      i += 2;
      continue;
    }
    std::string_view d = in.substr(i + 1, cnt);
    char out;
    if (cnt == 1) {
      out = static_cast<char>(HexVal(static_cast<unsigned char>(d[0])));
    } else {
      out = HexByte(d[cnt - 2], d[cnt - 1]);
      // Four digits can name a full-width character, and so can five or six if the extra ones in
      // front are zeros: "\00FF1C" gives '<'.
      bool full_width =
          cnt == 4 || (cnt == 5 && d[0] == '0') || (cnt == 6 && d[0] == '0' && d[1] == '0');
      if (full_width) out = FullWidth(out, d[cnt - 4], d[cnt - 3]);
    }
    buf.push_back(out);
    i += 1 + cnt;
    // One blank after the digits belongs to the escape and is dropped with it, so "\61 b" gives
    // "ab". Of a CR LF pair only the CR goes.
    if (i < n) {
      char w = in[i];
      if (w == ' ' || w == '\t' || w == '\n' || w == '\v' || w == '\f' || w == '\r') ++i;
    }
  }
  return Output{buf, true};
}

Res EscapeSeqDecode(std::string_view in, std::string& buf) {
  size_t pos = in.find('\\');
  if (pos == std::string_view::npos) return Output{in, false};
  StartCopy(in, pos, buf);
  bool changed = false;
  const size_t n = in.size();
  size_t i = pos;
  while (i < n) {
    char c = in[i];
    // A backslash at the very end has nothing to escape and is copied.
    if (c != '\\' || i + 1 >= n) {
      buf.push_back(c);
      ++i;
      continue;
    }
    auto d = static_cast<unsigned char>(in[i + 1]);
    // No case in the switch yields 0, so 0 can mean that none matched; "\0" is handled by the
    // octal branch.
    char simple = 0;
    switch (d) {
      case 'a':
        simple = 7;
        break;
      case 'b':
        simple = 8;
        break;
      case 'f':
        simple = 12;
        break;
      case 'n':
        simple = 10;
        break;
      case 'r':
        simple = 13;
        break;
      case 't':
        simple = 9;
        break;
      case 'v':
        simple = 11;
        break;
      case '\\':
      case '?':
      case '\'':
      case '"':
        simple = static_cast<char>(d);
        break;
      default:
        break;
    }
    if (simple != 0) {
      buf.push_back(simple);
      changed = true;
      i += 2;
    } else if ((d == 'x' || d == 'X') && i + 3 < n && IsHex(in[i + 2]) && IsHex(in[i + 3])) {
      buf.push_back(HexByte(in[i + 2], in[i + 3]));
      changed = true;
      i += 4;
    } else if (IsOctal(d)) {
      // Three octal digits reach 511, and values above 255 are capped: "\777" gives 255. JsDecode
      // takes fewer digits instead.
      size_t k = 0;
      unsigned v = 0;
      while (k < 3 && i + 1 + k < n && IsOctal(in[i + 1 + k])) {
        v = v * 8 + static_cast<unsigned>(in[i + 1 + k] - '0');
        ++k;
      }
      buf.push_back(static_cast<char>(std::min(v, 255u)));
      changed = true;
      i += 1 + k;
    } else {
      // Unknown escape: the character stands for itself. This does not count as a change.
      buf.push_back(static_cast<char>(d));
      i += 2;
    }
  }
  return Output{buf, changed};
}

// Accepts pairs of hex digits and nothing else, not even blanks. On an error buf may already hold
// the bytes decoded so far; empty input gives empty text.
Res HexDecode(std::string_view in, std::string& buf) {
  buf.clear();
  buf.reserve(in.size() / 2);
  auto invalid = [](unsigned char c) {
    char32_t r = c;
    // The byte is taken as the code point of the same value, so 0xE9 is reported as U+00E9.
    if (vigil::base::IsPrintRune(r)) {
      std::string ch;
      vigil::base::AppendRune(ch, r);
      return vigil::Failf("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch);
    }
    return vigil::Failf("encoding/hex: invalid byte: U+{:04X}", c);
  };
  size_t j = 1;
  for (; j < in.size(); j += 2) {
    auto p = static_cast<unsigned char>(in[j - 1]);
    auto q = static_cast<unsigned char>(in[j]);
    if (!IsHex(p)) return invalid(p);
    if (!IsHex(q)) return invalid(q);
    buf.push_back(HexByte(p, q));
  }
  // With an odd size, j - 1 is now the index of the unpaired last byte. A bad digit there is
  // reported before the length: "abz" fails on the 'z', "abc" on its odd length.
  if (in.size() % 2 == 1) {
    auto p = static_cast<unsigned char>(in[j - 1]);
    if (!IsHex(p)) return invalid(p);
    return vigil::Fail("encoding/hex: odd length hex string");
  }
  return Output{buf, true};
}

Res HtmlEntityDecode(std::string_view in, std::string& buf) {
  size_t pos = in.find('&');
  if (pos == std::string_view::npos) return Output{in, false};
  StartCopy(in, pos, buf);
  size_t i = pos;
  // The scan resumes behind each reference and does not read its own output, so "&amp;lt;" becomes
  // "&lt;" and is not decoded twice.
  while (i < in.size()) {
    size_t amp = in.find('&', i);
    if (amp == std::string_view::npos) {
      buf.append(in.substr(i));
      break;
    }
    buf.append(in.substr(i, amp - i));
    i = amp + DecodeReference(in.substr(amp), buf);
  }
  return Output{buf, buf.size() != in.size()};
}

Res JsDecode(std::string_view in, std::string& buf) {
  size_t pos = in.find('\\');
  if (pos == std::string_view::npos) return Output{in, false};
  StartCopy(in, pos, buf);
  bool changed = false;
  const size_t n = in.size();
  size_t i = pos;
  while (i < n) {
    char c = in[i];
    if (c != '\\' || i + 1 >= n) {  // a trailing backslash stays
      buf.push_back(c);
      ++i;
      continue;
    }
    auto d = static_cast<unsigned char>(in[i + 1]);
    // Set for every escape, even one that merely loses its backslash; EscapeSeqDecode does not
    // count those.
    changed = true;
    if (d == 'u' && i + 5 < n && IsHex(in[i + 2]) && IsHex(in[i + 3]) && IsHex(in[i + 4]) &&
        IsHex(in[i + 5])) {
      buf.push_back(FullWidth(HexByte(in[i + 4], in[i + 5]), in[i + 2], in[i + 3]));
      i += 6;
    } else if (d == 'x' && i + 3 < n && IsHex(in[i + 2]) && IsHex(in[i + 3])) {
      buf.push_back(HexByte(in[i + 2], in[i + 3]));
      i += 4;
    } else if (IsOctal(d)) {
      size_t avail = 0;
      while (avail < 3 && i + 1 + avail < n && IsOctal(in[i + 1 + avail])) ++avail;
      // For example, "\777" is read as "\77", which is 63 or '?', and the last '7' is copied as
      // text.
      if (avail == 3 && d > '3') avail = 2;  // keep the value within one byte
      unsigned v = 0;
      for (size_t k = 0; k < avail; ++k) v = v * 8 + static_cast<unsigned>(in[i + 1 + k] - '0');
      buf.push_back(static_cast<char>(v));
      i += 1 + avail;
    } else {
      char out;
      switch (d) {
        case 'a':
          out = 7;
          break;
        case 'b':
          out = 8;
          break;
        case 'f':
          out = 12;
          break;
        case 'n':
          out = 10;
          break;
        case 'r':
          out = 13;
          break;
        case 't':
          out = 9;
          break;
        case 'v':
          out = 11;
          break;
        default:
          out = static_cast<char>(d);
          break;
      }
      buf.push_back(out);
      i += 2;
    }
  }
  return Output{buf, changed};
}

namespace {

// The first "%" or "+": two memchr scans beat a generic find_first_of by far on clean values.
size_t FindPercentOrPlus(std::string_view s) {
  const void* p = std::memchr(s.data(), '%', s.size());
  // '+' is searched for only in front of the '%', since one behind it could not be the first hit.
  size_t limit =
      p != nullptr ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : s.size();
  const void* q = std::memchr(s.data(), '+', limit);
  if (q != nullptr) return static_cast<size_t>(static_cast<const char*>(q) - s.data());
  return p != nullptr ? limit : std::string_view::npos;
}

// Decodes in one pass, so "%2541" becomes "%41" and stays that way. The result counts as changed
// once a '%' or '+' was found, even if no escape turned out to be valid. With `uni` set, %uXXXX is
// decoded as well.
Res PercentDecode(std::string_view in, std::string& buf, bool uni) {
  size_t pos = FindPercentOrPlus(in);
  if (pos == std::string_view::npos) return Output{in, false};
  StartCopy(in, pos, buf);
  const size_t n = in.size();
  size_t i = pos;
  while (i < n) {
    char c = in[i];
    if (c == '+') {
      buf.push_back(' ');
      ++i;
    } else if (c != '%') {
      buf.push_back(c);
      ++i;
    } else if (uni && i + 1 < n && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
      if (i + 5 < n && IsHex(in[i + 2]) && IsHex(in[i + 3]) && IsHex(in[i + 4]) &&
          IsHex(in[i + 5])) {
        buf.push_back(FullWidth(HexByte(in[i + 4], in[i + 5]), in[i + 2], in[i + 3]));
        i += 6;
      } else {
        // A broken %u keeps both its characters, and the scan goes on right behind them.
        buf.append(in.substr(i, 2));
        i += 2;
      }
    } else if (i + 2 < n && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
      buf.push_back(HexByte(in[i + 1], in[i + 2]));
      i += 3;
    } else {
      // Only the '%' is passed over, so the next byte can still start an escape: "%%41" gives
      // "%A".
      buf.push_back('%');
      ++i;
    }
  }
  return Output{buf, true};
}

}  // namespace

Res UrlDecode(std::string_view in, std::string& buf) { return PercentDecode(in, buf, false); }
Res UrlDecodeUni(std::string_view in, std::string& buf) { return PercentDecode(in, buf, true); }

// Here the output grows: the two bytes of U+00E9 become the six characters "%u00e9", so buf can
// pass the size StartCopy reserved. Four digits are the minimum; U+1F600 becomes "%u1f600".
Res Utf8ToUnicode(std::string_view in, std::string& buf) {
  auto it = std::find_if(in.begin(), in.end(), [](char c) { return (c & 0x80) != 0; });
  if (it == in.end()) return Output{in, false};
  size_t pos = static_cast<size_t>(it - in.begin());
  StartCopy(in, pos, buf);
  size_t i = pos;
  while (i < in.size()) {
    size_t size = 0;
    char32_t r = vigil::base::DecodeRune(in.substr(i), size);
    if (r < 0x80) {
      buf.push_back(static_cast<char>(r));
    } else {
      fmt::format_to(std::back_inserter(buf), "%u{:04x}", static_cast<uint32_t>(r));
    }
    i += size;
  }
  return Output{buf, true};
}

}  // namespace tessark::transformations::fn
