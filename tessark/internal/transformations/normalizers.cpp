// Normalising transformations (white space, nulls, comments, case, paths, shell syntax) and the
// encoders and digests.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "tessark/internal/transformations/functions.h"

namespace tessark::transformations {
namespace {

bool IsAscii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
}

// Unicode simple case mapping rune by rune; invalid bytes become U+FFFD.
void MapRunes(std::string_view s, std::string& out, bool upper) {
  // `s` must not view `out`, which is emptied here. A mapped code point may need a different
  // number of bytes, so the size reserved below is only a first guess.
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    char32_t r = vigil::base::DecodeRune(s.substr(i), size);
    auto cp = static_cast<utf8proc_int32_t>(r);
    vigil::base::AppendRune(
        out, static_cast<char32_t>(upper ? utf8proc_toupper(cp) : utf8proc_tolower(cp)));
    i += size;
  }
}

}  // namespace

// Returns a string of its own, unlike fn::Lowercase, which may return a view of its input. ASCII
// text takes the short loop, where 'A' (65) becomes 'a' (97); one byte of 0x80 or more sends the
// whole text through MapRunes.
std::string ToLower(std::string_view s) {
  std::string out;
  if (IsAscii(s)) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  } else {
    MapRunes(s, out, false);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  if (IsAscii(s)) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  } else {
    MapRunes(s, out, true);
  }
  return out;
}

namespace fn {
namespace {

Res CaseMap(std::string_view in, std::string& buf, bool upper) {
  const char lo = upper ? 'a' : 'A';
  const char hi = upper ? 'z' : 'Z';
  if (IsAscii(in)) {
    // ASCII text with no letter to change is handed back as it is, without a copy.
    auto it = std::find_if(in.begin(), in.end(), [&](char c) { return c >= lo && c <= hi; });
    if (it == in.end()) return Output{in, false};
    buf.assign(in);
    for (char& c : buf) {
      if (c >= lo && c <= hi) c = static_cast<char>(upper ? c - 32 : c + 32);
    }
    return Output{buf, true};
  }
  MapRunes(in, buf, upper);
  // Non-ASCII text was mapped without a check beforehand, so comparing tells whether anything
  // changed. A byte replaced by U+FFFD counts as a change too.
  return Output{buf, std::string_view(buf) != in};
}

// ASCII blanks only, for the three Trim functions; IsCompressSpace takes the bytes 0x85 and 0xA0
// as well.
constexpr bool IsTrimByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool IsCompressSpace(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
}

// `i` must not exceed s.size(), or the unsigned subtraction wraps round. A pattern that would run
// past the end is no match.
bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.size() - i >= p.size() && s.compare(i, p.size(), p) == 0;
}

// The result may view `in` itself, so `in` must outlive it; NormalizePathWin has to allow for
// that.
Res NormalizeInto(std::string_view in, std::string& buf) {
  if (in.empty()) return Output{in, false};
  std::string cleaned = vigil::base::CleanPath(in);
  // A path that cleans to "." is returned as empty text, not as a dot.
  if (cleaned == ".") return Output{std::string_view(), true};
  if (in.back() == '/') {
    buf = std::move(cleaned);
    buf.push_back('/');
    return Output{buf, true};
  }
  if (cleaned == in) return Output{in, false};
  buf = std::move(cleaned);
  return Output{buf, true};
}

// Yields the raw digest bytes, 16 for MD5 and 20 for SHA-1, not hex digits; HexEncode can turn
// them into text. A failed EVP_Digest sets len to 0 and so gives empty text.
Res Digest(std::string_view in, std::string& buf, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), out, &len, md, nullptr) != 1) len = 0;
  buf.assign(reinterpret_cast<const char*>(out), len);
  return Output{buf, true};
}

// Digests of the empty text, computed once at start.
const std::string& EmptyDigest(const EVP_MD* md) {
  // The strings are static, so a view of the returned reference stays valid after the call. Any
  // `md` other than EVP_md5() gets the SHA-1 value, so a third digest would need a branch of its
  // own.
  static const std::string md5 = [] {
    std::string b;
    (void)Digest({}, b, EVP_md5());
    return b;
  }();
  static const std::string sha1 = [] {
    std::string b;
    (void)Digest({}, b, EVP_sha1());
    return b;
  }();
  return md == EVP_md5() ? md5 : sha1;
}

}  // namespace

Res Lowercase(std::string_view in, std::string& buf) { return CaseMap(in, buf, false); }
Res Uppercase(std::string_view in, std::string& buf) { return CaseMap(in, buf, true); }

// Only narrows the view, so no byte is copied and the buffer is not used. If the text is all
// blanks, the first loop brings b up to e, the second does not run and the result is empty.
Res Trim(std::string_view in, std::string&) {
  size_t b = 0, e = in.size();
  while (b < e && IsTrimByte(in[b])) ++b;
  while (e > b && IsTrimByte(in[e - 1])) --e;
  return Output{in.substr(b, e - b), e - b != in.size()};
}

Res TrimLeft(std::string_view in, std::string&) {
  size_t b = 0;
  while (b < in.size() && IsTrimByte(in[b])) ++b;
  return Output{in.substr(b), b != 0};
}

Res TrimRight(std::string_view in, std::string&) {
  size_t e = in.size();
  while (e > 0 && IsTrimByte(in[e - 1])) --e;
  return Output{in.substr(0, e), e != in.size()};
}

Res None(std::string_view in, std::string&) { return Output{in, false}; }

Res CompressWhitespace(std::string_view in, std::string& buf) {
  auto first = std::find_if(in.begin(), in.end(),
                            [](char c) { return IsCompressSpace(static_cast<unsigned char>(c)); });
  if (first == in.end()) return Output{in, false};
  size_t i = static_cast<size_t>(first - in.begin());
  // Never longer than the input: written in place.
  buf.resize(in.size());
  // Each kept byte and each run of blanks writes one byte, so o stays within the in.size() bytes
  // set up here.
  char* const out = buf.data();
  std::memcpy(out, in.data(), i);
  char* o = out + i;
  bool changed = false;
  while (i < in.size()) {
    if (!IsCompressSpace(static_cast<unsigned char>(in[i]))) {
      *o++ = in[i++];
      continue;
    }
    // A run may mix different blanks and still gives a single space: "a \t\nb" becomes "a b".
    size_t run = 0;
    while (i < in.size() && IsCompressSpace(static_cast<unsigned char>(in[i]))) {
      ++i;
      ++run;
    }
    *o++ = ' ';
    if (run >= 2) changed = true;
  }
  // Cuts off the tail that the first resize() provided but the loop did not fill.
  buf.resize(static_cast<size_t>(o - out));
  return Output{buf, changed};
}

Res RemoveWhitespace(std::string_view in, std::string& buf) {
  // Stops at non-ASCII bytes too, because Unicode white space can be recognised only after
  // decoding.
  auto first = std::find_if(in.begin(), in.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= 0x09 && u <= 0x0D) || u == ' ';
  });
  if (first == in.end()) return Output{in, false};
  size_t i = static_cast<size_t>(first - in.begin());
  buf.assign(in.substr(0, i));
  bool changed = false;
  while (i < in.size()) {
    // Runs of ASCII that is not white space are copied whole.
    size_t j = i;
    while (j < in.size()) {
      const auto u = static_cast<unsigned char>(in[j]);
      if (u >= 0x80 || (u >= 0x09 && u <= 0x0D) || u == ' ') break;
      ++j;
    }
    buf.append(in.data() + i, j - i);
    i = j;
    // The run may have ended with the text, and in[i] would then lie past its end.
    if (i == in.size()) break;
    if (static_cast<unsigned char>(in[i]) < 0x80) {  // ASCII white space
      changed = true;
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = vigil::base::DecodeRune(in.substr(i), size);
    if (vigil::base::IsWhiteSpace(r)) {
      changed = true;
    } else {
      vigil::base::AppendRune(buf, r);
    }
    i += size;
  }
  return Output{buf, changed};
}

Res RemoveNulls(std::string_view in, std::string& buf) {
  if (in.find('\0') == std::string_view::npos) return Output{in, false};
  buf.clear();
  for (char c : in) {
    if (c != '\0') buf.push_back(c);
  }
  return Output{buf, true};
}

Res ReplaceNulls(std::string_view in, std::string& buf) {
  if (in.find('\0') == std::string_view::npos) return Output{in, false};
  // Each NUL becomes one space, so the length and the positions of the other bytes stay the same.
  buf.assign(in);
  std::replace(buf.begin(), buf.end(), '\0', ' ');
  return Output{buf, true};
}

// Brings different spellings of a shell command to one form: letters are lowered, quotes,
// backslashes and carets deleted, separators merged into one space, and a space before '(' or '/'
// removed. "C^at ,; /etc" becomes "cat/etc".
Res CmdLine(std::string_view in, std::string& buf) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    // Each byte listed here needs a case of its own in the switch below, because the default
    // branch takes whatever is left for an upper-case letter and adds 32.
    for (unsigned char c : std::string_view("\t\n\r \"'(,/;\\^")) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    return t;
  }();
  auto first = std::find_if(in.begin(), in.end(),
                            [](char c) { return kSpecial[static_cast<unsigned char>(c)]; });
  if (first == in.end()) return Output{in, false};
  size_t i = static_cast<size_t>(first - in.begin());
  // Never longer than the input: written in place.
  buf.resize(in.size());
  char* const out = buf.data();
  std::memcpy(out, in.data(), i);
  char* o = out + i;
  bool in_run = false;  // the last byte written is a separator run's space
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (!kSpecial[static_cast<unsigned char>(c)]) {
      *o++ = c;
      in_run = false;
      continue;
    }
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case ',':
      case ';':
        if (!in_run) {
          *o++ = ' ';
          in_run = true;
        }
        break;
      case '"':
      case '\'':
      case '\\':
      case '^':
        break;  // deleted; a separator run goes on across them
      case '(':
      case '/':
        // in_run means the last byte written is a space from this loop, so stepping back removes
        // just that space and cannot pass the start of buf.
        if (in_run) --o;
        in_run = false;
        *o++ = c;
        break;
      default:  // an upper-case letter
        *o++ = static_cast<char>(c + 32);
        in_run = false;
        break;
    }
  }
  buf.resize(static_cast<size_t>(o - out));
  return Output{buf, true};
}

Res RemoveComments(std::string_view in, std::string& buf) {
  if (in.find_first_of("/<-#") == std::string_view::npos) return Output{in, false};
  buf.clear();
  buf.reserve(in.size() + 1);
  bool in_comment = false;
  bool changed = false;
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    // Outside a comment only openers, "--" and '#' matter; a closer without an opener is copied as
    // ordinary text.
    if (!in_comment) {
      if (StartsWith(in, i, "/*")) {
        in_comment = true;
        i += 2;
      } else if (StartsWith(in, i, "<!--")) {
        in_comment = true;
        i += 4;
      } else if (StartsWith(in, i, "--") || in[i] == '#') {
        changed = true;
        break;  // the rest of the value is a comment
      } else {
        buf.push_back(in[i++]);
      }
      continue;
    }
    size_t close = StartsWith(in, i, "*/") ? 2 : StartsWith(in, i, "-->") ? 3 : 0;
    if (close == 0) {
      ++i;
      continue;
    }
    i += close;
    in_comment = false;
    // The byte right after a closing marker is written unexamined (a NUL at the very end).
    buf.push_back(i < n ? in[i] : '\0');
    if (i < n) ++i;
  }
  if (in_comment) {
    buf.push_back(' ');
    changed = true;
  }
  return Output{buf, changed};
}

Res RemoveCommentsChar(std::string_view in, std::string& buf) {
  if (in.find_first_of("/*<-#") == std::string_view::npos) return Output{in, false};
  // Never longer than the input: written in place.
  buf.resize(in.size());
  char* const out = buf.data();
  char* o = out;
  bool changed = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    size_t skip = 0;
    switch (c) {
      case '<':
        if (StartsWith(in, i, "<!--")) skip = 4;
        break;
      case '-':
        // "-->" has to be tried before "--", or its '>' would stay in the output.
        if (StartsWith(in, i, "-->")) {
          skip = 3;
        } else if (StartsWith(in, i, "--")) {
          skip = 2;
        }
        break;
      case '/':
        if (StartsWith(in, i, "/*")) skip = 2;
        break;
      case '*':
        if (StartsWith(in, i, "*/")) skip = 2;
        break;
      case '#':
        skip = 1;
        break;
      default:
        break;
    }
    if (skip != 0) {
      changed = true;
      i += skip;
    } else {
      *o++ = c;
      ++i;
    }
  }
  buf.resize(static_cast<size_t>(o - out));
  return Output{buf, changed};
}

Res ReplaceComments(std::string_view in, std::string& buf) {
  size_t open = in.find("/*");
  if (open == std::string_view::npos) return Output{in, false};
  buf.clear();
  buf.reserve(in.size());
  size_t i = 0;
  while (open != std::string_view::npos) {
    buf.append(in.substr(i, open - i));
    buf.push_back(' ');
    size_t close = in.find("*/", open + 2);
    // Without a closer the rest of the text is dropped, and the space already written stands for
    // it.
    if (close == std::string_view::npos) return Output{buf, true};
    i = close + 2;
    open = in.find("/*", i);
  }
  buf.append(in.substr(i));
  return Output{buf, true};
}

Res NormalizePath(std::string_view in, std::string& buf) { return NormalizeInto(in, buf); }

Res NormalizePathWin(std::string_view in, std::string& buf) {
  if (in.empty()) return Output{in, false};
  std::string slashed(in);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  auto res = NormalizeInto(slashed, buf);
  // The address shows whether NormalizeInto passed its argument through. The move has to come
  // before the new Output is built, because that Output views buf.
  if (res->text.data() == slashed.data()) {  // unchanged: the text must outlive `slashed`
    buf = std::move(slashed);
    return Output{buf, res->changed};
  }
  return res;
}

Res Base64Encode(std::string_view in, std::string& buf) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  buf.clear();
  // This is the exact length, as each group of up to three bytes gives four characters: 4 bytes
  // need (4 + 2) / 3 * 4 = 8.
  buf.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut below into four groups of six. Reading them as unsigned keeps
    // a byte of 0x80 or more from spreading its sign into the other bits.
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    buf.push_back(kAlphabet[v >> 18 & 63]);
    buf.push_back(kAlphabet[v >> 12 & 63]);
    buf.push_back(kAlphabet[v >> 6 & 63]);
    buf.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  // One byte left over gives two characters and "==", two give three characters and "=". For "M" v
  // is 77 << 16, the groups are 19 and 16, and the output is "TQ==".
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    buf.push_back(kAlphabet[v >> 18 & 63]);
    buf.push_back(kAlphabet[v >> 12 & 63]);
    buf.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    buf.push_back('=');
  }
  return Output{buf, true};
}

Res HexEncode(std::string_view in, std::string& buf) {
  static constexpr char kDigits[] = "0123456789abcdef";
  buf.clear();
  buf.reserve(in.size() * 2);
  // Read as unsigned, so that c >> 4 is an index from 0 to 15; byte 0x2F gives "2f".
  for (unsigned char c : in) {
    buf.push_back(kDigits[c >> 4]);
    buf.push_back(kDigits[c & 15]);
  }
  return Output{buf, true};
}

// Letters, digits and '*' stay, a space becomes '+', and any other byte is escaped with lower-case
// hex digits: "a-b c" becomes "a%2db+c".
Res UrlEncode(std::string_view in, std::string& buf) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto keep = [](unsigned char c) {
    return c == '*' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  auto first = std::find_if(in.begin(), in.end(),
                            [&](char c) { return !keep(static_cast<unsigned char>(c)); });
  if (first == in.end()) return Output{in, false};
  size_t i = static_cast<size_t>(first - in.begin());
  buf.assign(in.substr(0, i));
  for (; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (keep(c)) {
      buf.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      buf.push_back('+');
    } else {
      buf.push_back('%');
      buf.push_back(kDigits[c >> 4]);
      buf.push_back(kDigits[c & 15]);
    }
  }
  return Output{buf, true};
}

// Counts bytes, not characters, so U+00E9 in UTF-8 has length 2. The result is decimal text.
Res Length(std::string_view in, std::string& buf) {
  buf = fmt::format("{}", in.size());
  return Output{buf, true};
}

Res Md5(std::string_view in, std::string& buf) {
  // Empty input gets a view of the stored digest, and buf is left as it was.
  if (in.empty()) return Output{EmptyDigest(EVP_md5()), true};
  return Digest(in, buf, EVP_md5());
}

Res Sha1(std::string_view in, std::string& buf) {
  if (in.empty()) return Output{EmptyDigest(EVP_sha1()), true};
  return Digest(in, buf, EVP_sha1());
}

}  // namespace fn
}  // namespace tessark::transformations
