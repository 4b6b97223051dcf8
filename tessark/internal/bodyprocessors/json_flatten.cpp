#include "tessark/internal/bodyprocessors/json_flatten.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/text.h"

namespace tessark::bodyprocessors {
namespace {

using namespace std::string_view_literals;

enum class Encoding { kUTF8, kUTF16LE, kUTF16BE, kUTF32LE, kUTF32BE };

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kUTF8:
      return "UTF-8";
    case Encoding::kUTF16LE:
      return "UTF-16LE";
    case Encoding::kUTF16BE:
      return "UTF-16BE";
    case Encoding::kUTF32LE:
      return "UTF-32LE";
    case Encoding::kUTF32BE:
      return "UTF-32BE";
  }
  return "";
}

struct TextEncoding {
  Encoding encoding = Encoding::kUTF8;
  size_t mark = 0;  // bytes of the byte-order mark, skipped
};

// The encoding as Python's json module and Jackson tell it: a byte-order mark, else the zero
// bytes that an ASCII first character leaves in UTF-16 and UTF-32 (RFC 4627). Valid JSON in
// UTF-8 has no zero byte among its first two, so the guess never takes it for another encoding.
TextEncoding DetectEncoding(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.starts_with("\x00\x00\xfe\xff"sv)) return {Encoding::kUTF32BE, 4};
  if (b.starts_with("\xff\xfe\x00\x00"sv)) return {Encoding::kUTF32LE, 4};
  if (b.starts_with("\xfe\xff"sv)) return {Encoding::kUTF16BE, 2};
  if (b.starts_with("\xff\xfe"sv)) return {Encoding::kUTF16LE, 2};
  if (b.starts_with("\xef\xbb\xbf"sv)) return {Encoding::kUTF8, 3};
  if (b.size() >= 4) {
    if (u(0) == 0) return {u(1) != 0 ? Encoding::kUTF16BE : Encoding::kUTF32BE, 0};
    if (u(1) == 0) {
      return {u(2) != 0 || u(3) != 0 ? Encoding::kUTF16LE : Encoding::kUTF32LE, 0};
    }
  } else if (b.size() == 2) {
    if (u(0) == 0) return {Encoding::kUTF16BE, 0};
    if (u(1) == 0) return {Encoding::kUTF16LE, 0};
  }
  return {};
}

constexpr uint32_t kReplacement = 0xFFFD;

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

size_t UTF8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Calls f(code point, offset of its first byte) for the characters of UTF-16 or UTF-32 text
// from `pos` on, while f returns true. Unpaired surrogates come as U+FFFD: Python decodes them
// as they are and its reader keeps them, and U+FFFD is what an unpaired escape reads as here.
// Returns the offset of a cut unit or of a UTF-32 value beyond U+10FFFF, which no reader takes.
template <class F>
std::optional<size_t> WalkWide(std::string_view b, Encoding enc, size_t pos, F&& f) {
  auto byte = [&](size_t i) -> uint32_t { return static_cast<unsigned char>(b[i]); };
  if (enc == Encoding::kUTF32LE || enc == Encoding::kUTF32BE) {
    const bool le = enc == Encoding::kUTF32LE;
    for (; pos + 4 <= b.size(); pos += 4) {
      uint32_t cp = le ? byte(pos) | byte(pos + 1) << 8 | byte(pos + 2) << 16 | byte(pos + 3) << 24
                       : byte(pos) << 24 | byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3);
      if (cp > 0x10FFFF) return pos;
      if (IsSurrogate(cp)) cp = kReplacement;
      if (!f(cp, pos)) return std::nullopt;
    }
    return pos == b.size() ? std::nullopt : std::optional(pos);
  }
  const bool le = enc == Encoding::kUTF16LE;
  auto unit = [&](size_t i) {
    return le ? byte(i) | byte(i + 1) << 8 : byte(i) << 8 | byte(i + 1);
  };
  while (pos + 2 <= b.size()) {
    uint32_t cp = unit(pos);
    size_t n = 2;
    if (IsHighSurrogate(cp) && pos + 4 <= b.size() && IsLowSurrogate(unit(pos + 2))) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(pos + 2) - 0xDC00);
      n = 4;
    } else if (IsSurrogate(cp)) {
      cp = kReplacement;
    }
    if (!f(cp, pos)) return std::nullopt;
    pos += n;
  }
  return pos == b.size() ? std::nullopt : std::optional(pos);
}

// The offset in the wide text `b` of the character that gave byte `utf8_pos` of its UTF-8 form.
size_t WideOffset(std::string_view b, Encoding enc, size_t pos, size_t utf8_pos) {
  size_t produced = 0;
  size_t at = b.size();
  WalkWide(b, enc, pos, [&](uint32_t cp, size_t offset) {
    produced += UTF8Length(cp);
    if (produced <= utf8_pos) return true;
    at = offset;
    return false;
  });
  return at;
}

// The value of four hex digits at p, or -1.
int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = vigil::base::HexDigitValue(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Fault {
  std::string what;
  size_t at = 0;  // offset in the text read
};

// An iterative reader that flattens as it goes: the key path lives in one buffer, the open
// containers in a stack capped at kMaxJSONDepth.
class Flattener {
 public:
  Flattener(std::string_view text, const JSONEmit& emit)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), emit_(emit) {
    key_ = "json";
  }

  // False when the reading stopped before the end: then fault() says where and why, unless the
  // emitter stopped it (stopped()).
  bool Run();

  const Fault& fault() const { return fault_; }
  bool stopped() const { return stop_.has_value(); }
  vigil::Error TakeStop() { return std::move(*stop_); }

 private:
  struct Frame {
    size_t prefix_len;
    size_t count;
    bool is_array;
  };
  enum class Expect { kValue, kFirstMember, kFirstElement, kAfterValue };

  bool FaultAt(std::string what, const char* at) {
    fault_ = Fault{std::move(what), static_cast<size_t>(at - begin_)};
    return false;
  }

  bool Emit(std::string_view key, std::string_view value) {
    if (auto st = emit_(key, value); !st) {
      stop_ = std::move(st.error());
      return false;
    }
    return true;
  }

  bool EmitValue(std::string_view v) {
    // A bare value at the top: a one-element array.
    if (frames_.empty()) return Emit("json.0", v) && Emit("json", "1");
    return Emit(key_, v);
  }

  void AppendNumber(size_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    key_.append(buf, r.ptr);
  }

  // Points key_ at the next element of the innermost array.
  void NextElement() {
    Frame& f = frames_.back();
    key_.resize(f.prefix_len);
    key_.push_back('.');
    AppendNumber(f.count++);
  }

  bool Open(bool is_array) {
    if (static_cast<int>(frames_.size()) >= kMaxJSONDepth) {
      return FaultAt(fmt::format("nesting deeper than {} levels", kMaxJSONDepth), p_);
    }
    frames_.push_back(Frame{key_.size(), 0, is_array});
    ++p_;
    return true;
  }

  bool Close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    ++p_;
    key_.resize(f.prefix_len);
    if (!f.is_array || f.count == 0) return true;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, f.count);
    return Emit(key_, std::string_view(buf, r.ptr));
  }

  bool SkipSpace();
  bool String(std::string_view& out);
  bool Escape(const char*& r, const char* open);
  bool Number(std::string_view& out);
  bool Scalar();
  bool Member();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const JSONEmit& emit_;
  std::string key_;
  std::string scratch_;  // a string's text when it holds escapes
  std::vector<Frame> frames_;
  Fault fault_;
  std::optional<vigil::Error> stop_;
};

// White space is JSON's four characters; comments are read as Json.NET, Gson and JSON5 read
// them. A // comment ends at CR or LF; U+2028 and U+2029 end it only for JSON5, so a comment
// that holds one is refused rather than read one way when the back end reads it another.
bool Flattener::SkipSpace() {
  while (p_ < end_) {
    switch (*p_) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++p_;
        continue;
      case '/':
        break;
      default:
        return true;
    }
    if (end_ - p_ < 2) return true;
    if (p_[1] == '*') {
      const char* s = p_ + 2;
      for (;;) {
        const auto* star = static_cast<const char*>(std::memchr(s, '*', end_ - s));
        if (star == nullptr || star + 1 >= end_) return FaultAt("unterminated comment", p_);
        if (star[1] == '/') {
          p_ = star + 2;
          break;
        }
        s = star + 1;
      }
    } else if (p_[1] == '/') {
      const char* s = p_ + 2;
      for (; s < end_ && *s != '\n' && *s != '\r'; ++s) {
        if (*s == '\xe2' && end_ - s >= 3 && s[1] == '\x80' && (s[2] == '\xa8' || s[2] == '\xa9')) {
          return FaultAt("line separator inside a // comment", s);
        }
      }
      p_ = s;
    } else {
      return true;
    }
  }
  return true;
}

// At the opening quote. The text is a view into the document unless the string holds escapes.
// Raw control characters are kept as they are (Python's strict=False, Gson, Json.NET read
// them; the strict readers refuse the whole document). Each byte is looked at a bounded number
// of times: the next quote is searched for again only once an escape has passed it.
bool Flattener::String(std::string_view& out) {
  const char* open = p_;
  const char* r = p_ + 1;
  auto find = [&](char c, const char* from, const char* to) {
    return static_cast<const char*>(std::memchr(from, c, to - from));
  };
  const char* quote = find('"', r, end_);
  if (quote == nullptr) return FaultAt("unterminated string", open);
  const char* bs = find('\\', r, quote);
  if (bs == nullptr) {
    out = std::string_view(r, quote);
    p_ = quote + 1;
    return true;
  }
  scratch_.assign(r, bs);
  r = bs;
  for (;;) {
    if (!Escape(r, open)) return false;
    if (quote < r) {
      quote = find('"', r, end_);
      if (quote == nullptr) return FaultAt("unterminated string", open);
    }
    bs = find('\\', r, quote);
    if (bs == nullptr) {
      scratch_.append(r, quote);
      out = scratch_;
      p_ = quote + 1;
      return true;
    }
    scratch_.append(r, bs);
    r = bs;
  }
}

// At a backslash inside a string; appends what the escape stands for and moves past it. An
// unpaired surrogate reads as U+FFFD, as Go does: Python, Node and Jackson keep the lone code
// unit, which has no UTF-8 form, and refusing would refuse what they read.
bool Flattener::Escape(const char*& r, const char* open) {
  if (end_ - r < 2) return FaultAt("unterminated string", open);
  char c = r[1];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      const int32_t cu = end_ - r >= 6 ? Hex4(r + 2) : -1;
      if (cu < 0) return FaultAt("invalid \\u escape", r);
      const char* next = r + 6;
      uint32_t cp = static_cast<uint32_t>(cu);
      if (IsHighSurrogate(cp)) {
        const int32_t lo =
            end_ - next >= 6 && next[0] == '\\' && next[1] == 'u' ? Hex4(next + 2) : -1;
        if (lo >= 0 && IsLowSurrogate(static_cast<uint32_t>(lo))) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          next += 6;
        } else {
          cp = kReplacement;
        }
      } else if (IsLowSurrogate(cp)) {
        cp = kReplacement;
      }
      vigil::base::AppendRune(scratch_, cp);
      r = next;
      return true;
    }
    default: {
      const auto u = static_cast<unsigned char>(c);
      return FaultAt(u >= 0x20 && u < 0x7f
                         ? fmt::format("invalid escape \"\\{}\"", c)
                         : fmt::format("invalid escape: byte 0x{:02x} after a backslash", u),
                     r);
    }
  }
  scratch_.push_back(c);
  r += 2;
  return true;
}

// JSON's number grammar, with -Infinity; the text is kept as written.
bool Flattener::Number(std::string_view& out) {
  const char* start = p_;
  const char* s = p_;
  if (*s == '-') {
    ++s;
    if (static_cast<size_t>(end_ - s) >= 8 && std::memcmp(s, "Infinity", 8) == 0) {
      out = std::string_view(start, s + 8);
      p_ = s + 8;
      return true;
    }
  }
  auto digits = [&] {
    const char* from = s;
    while (s < end_ && IsDigit(*s)) ++s;
    return s > from;
  };
  if (s < end_ && *s == '0') {
    ++s;
  } else if (!digits()) {
    return FaultAt("invalid number", start);
  }
  if (s < end_ && *s == '.') {
    ++s;
    if (!digits()) return FaultAt("invalid number", start);
  }
  if (s < end_ && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < end_ && (*s == '+' || *s == '-')) ++s;
    if (!digits()) return FaultAt("invalid number", start);
  }
  out = std::string_view(start, s);
  p_ = s;
  return true;
}

// A value that is not a container. NaN and Infinity are Python's (it reads them by default).
bool Flattener::Scalar() {
  auto literal = [&](std::string_view word, std::string_view value) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return FaultAt("expected a value", p_);
    }
    p_ += word.size();
    return EmitValue(value);
  };
  std::string_view v;
  switch (*p_) {
    case '"':
      return String(v) && EmitValue(v);
    case 't':
      return literal("true", "true");
    case 'f':
      return literal("false", "false");
    case 'n':
      return literal("null", "");
    case 'N':
      return literal("NaN", "NaN");
    case 'I':
      return literal("Infinity", "Infinity");
    default:
      if (*p_ == '-' || IsDigit(*p_)) return Number(v) && EmitValue(v);
      return FaultAt("expected a value", p_);
  }
}

// A member name and its colon; key_ becomes the member's key.
bool Flattener::Member() {
  if (p_ == end_ || *p_ != '"') return FaultAt("expected a member name", p_);
  std::string_view name;
  if (!String(name)) return false;
  key_.resize(frames_.back().prefix_len);
  key_.push_back('.');
  key_.append(name);
  if (!SkipSpace()) return false;
  if (p_ == end_ || *p_ != ':') return FaultAt("expected ':'", p_);
  ++p_;
  return true;
}

bool Flattener::Run() {
  Expect next = Expect::kValue;
  for (;;) {
    if (!SkipSpace()) return false;
    switch (next) {
      case Expect::kValue:
        if (p_ == end_) return FaultAt("expected a value", p_);
        if (*p_ == '{' || *p_ == '[') {
          const bool is_array = *p_ == '[';
          if (!Open(is_array)) return false;
          next = is_array ? Expect::kFirstElement : Expect::kFirstMember;
          continue;
        }
        if (!Scalar()) return false;
        next = Expect::kAfterValue;
        continue;
      // After an opening bracket or a comma: one trailing comma before the closing bracket is
      // read as Json.NET and JSON5 read it.
      case Expect::kFirstMember:
        if (p_ < end_ && *p_ == '}') {
          if (!Close()) return false;
          next = Expect::kAfterValue;
          continue;
        }
        if (!Member()) return false;
        next = Expect::kValue;
        continue;
      case Expect::kFirstElement:
        if (p_ < end_ && *p_ == ']') {
          if (!Close()) return false;
          next = Expect::kAfterValue;
          continue;
        }
        NextElement();
        next = Expect::kValue;
        continue;
      case Expect::kAfterValue: {
        if (frames_.empty()) {
          // What follows the value is data a reader either refuses or reads as more values.
          if (p_ != end_) return FaultAt("unexpected data after the top-level value", p_);
          return true;
        }
        const bool is_array = frames_.back().is_array;
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          next = is_array ? Expect::kFirstElement : Expect::kFirstMember;
          continue;
        }
        if (p_ < end_ && *p_ == (is_array ? ']' : '}')) {
          if (!Close()) return false;
          continue;
        }
        return FaultAt(is_array ? "expected ',' or ']'" : "expected ',' or '}'", p_);
      }
    }
  }
}

}  // namespace

vigil::Status FlattenJSON(std::string_view doc, const JSONEmit& emit) {
  const TextEncoding te = DetectEncoding(doc);
  std::string_view text = doc.substr(te.mark);
  std::string converted;
  if (te.encoding != Encoding::kUTF8) {
    converted.reserve(doc.size());
    auto bad = WalkWide(doc, te.encoding, te.mark, [&](uint32_t cp, size_t) {
      vigil::base::AppendRune(converted, cp);
      return true;
    });
    if (bad) {
      const size_t unit =
          te.encoding == Encoding::kUTF16LE || te.encoding == Encoding::kUTF16BE ? 2 : 4;
      return vigil::Failf("json: {} in {} text at offset {}",
                          *bad + unit > doc.size() ? "incomplete character" : "invalid character",
                          EncodingName(te.encoding), *bad);
    }
    text = converted;
  }
  Flattener f(text, emit);
  if (f.Run()) return {};
  if (f.stopped()) return vigil::Fail(f.TakeStop());
  if (te.encoding == Encoding::kUTF8) {
    return vigil::Failf("json: {} at offset {}", f.fault().what, te.mark + f.fault().at);
  }
  return vigil::Failf("json: {} at offset {} of the {} text", f.fault().what,
                      WideOffset(doc, te.encoding, te.mark, f.fault().at),
                      EncodingName(te.encoding));
}

}  // namespace tessark::bodyprocessors
