/*
 * Decides whether text looks like cross-site scripting by reading it as HTML and testing tag
 * names, attributes, comments and doctypes against rules and tables. DetectXSS reads the whole
 * input once per starting context and stops at the first hit. Each pass pulls tokens from an
 * HtmlTokenizer, a state machine whose Next resumes the saved state; state methods hand control on
 * through Run until one emits a span of the input or the input ends. They share the read position
 * p_, so a method must leave it where the following state expects it. IsXssInContext carries the
 * kind of an attribute name over to the value token that follows.
 */
#include "tessark/internal/libinjection/xss.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessark::libinjection {
namespace {

// Says how an attribute's value is judged: kNone ignores it, kBlack and kStyle report any value,
// kUrl tests its scheme, and kIndirect treats the value as the name of another attribute.
enum class AttrKind : uint8_t { kNone, kBlack, kStyle, kUrl, kIndirect };

// Names must be stored in upper case, since Classify compares them exactly with an upper-cased
// key.
struct BlackAttribute {
  std::string_view name;
  AttrKind kind;
};

#include "tessark/internal/libinjection/xss_tables.inc"

// Sizes the stack buffer in Classify. Being computed from the table, it grows with it, and a name
// too long for the buffer can't equal any entry.
constexpr size_t kMaxBlackAttributeLen = [] {
  size_t m = 0;
  for (const auto& a : kBlackAttributes) m = std::max(m, a.name.size());
  return m;
}();

constexpr size_t kMaxBlackTagLen = [] {
  size_t m = 0;
  for (const auto& t : kBlackTags) m = std::max(m, t.size());
  return m;
}();

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// NUL counts as white space here, so it separates attributes; TagName makes an exception for it.
bool IsSpace(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `s` starts with `upper` (an upper-case word), ASCII case-insensitively.
bool StartsWithNoCase(std::string_view s, std::string_view upper) {
  if (s.size() < upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    if (AsciiUpper(s[i]) != upper[i]) return false;
  }
  return true;
}

// Upper-cases `s` into `buf` (capacity `cap`) with NUL bytes removed; npos when it does not fit.
size_t StripNulUpper(std::string_view s, char* buf, size_t cap) {
  // The limit is checked only when a byte is to be stored, so NULs take no room and a name that
  // fills the buffer exactly still fits.
  size_t len = 0;
  for (char c : s) {
    if (c == '\0') continue;
    if (len == cap) return std::string_view::npos;
    buf[len++] = AsciiUpper(c);
  }
  return len;
}

// Event handlers and namespace names are matched by prefix on the raw name, while the table needs
// an exact match after NULs are dropped. The length tests count raw bytes, NULs included.
AttrKind Classify(std::string_view name) {
  const size_t len = name.size();
  if (len < 2) return AttrKind::kNone;
  if (len >= 5) {
    if (AsciiUpper(name[0]) == 'O' && AsciiUpper(name[1]) == 'N') {
      const std::string_view rest = name.substr(2);
      // A prefix match is enough, so a name that goes on after a listed event is also classed as
      // kBlack.
      for (std::string_view event : kEventNames) {
        if (StartsWithNoCase(rest, event)) return AttrKind::kBlack;
      }
    }
    if (StartsWithNoCase(name, "XMLNS") || StartsWithNoCase(name, "XLINK")) return AttrKind::kBlack;
  }
  char buf[kMaxBlackAttributeLen];
  const size_t n = StripNulUpper(name, buf, sizeof buf);
  if (n == std::string_view::npos) return AttrKind::kNone;
  const std::string_view key(buf, n);
  for (const auto& a : kBlackAttributes) {
    if (a.name == key) return a.kind;
  }
  return AttrKind::kNone;
}

// The table lookup ignores NULs, but the SVG and XSL tests look at the raw name and accept
// anything that starts with those letters.
bool IsBlackTag(std::string_view name) {
  if (name.size() < 3) return false;
  char buf[kMaxBlackTagLen];
  const size_t n = StripNulUpper(name, buf, sizeof buf);
  // The binary search needs kBlackTags to be upper case and sorted in string_view order; an entry
  // out of place could be missed.
  if (n != std::string_view::npos &&
      std::binary_search(std::begin(kBlackTags), std::end(kBlackTags), std::string_view(buf, n))) {
    return true;
  }
  return StartsWithNoCase(name, "SVG") || StartsWithNoCase(name, "XSL");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the next character of an attribute value: a raw byte, a numeric character reference
// (the ';' is optional), or one of the two named references browsers drop inside a scheme.
// Returns the character and sets `*used` to the bytes consumed.
int NextDecoded(std::string_view b, size_t* used) {
  const size_t m = b.size();
  if (b.starts_with("&Tab;")) {
    *used = 5;
    return '\t';
  }
  if (b.starts_with("&NewLine;")) {
    *used = 9;
    return '\n';
  }
  *used = 1;
  // Makes sure that the first digit position exists before it is read: index 2 for decimal, index
  // 3 for hex. A shorter '&' sequence is returned as a plain '&'.
  if (b[0] != '&' || m < 3 || ((b[2] == 'x' || b[2] == 'X') && m < 4)) {
    return static_cast<unsigned char>(b[0]);
  }
  // Any other reference yields just the '&' with one byte used, so its letters are then read as
  // ordinary characters.
  if (b[1] != '#') return '&';
  const bool hex = b[2] == 'x' || b[2] == 'X';
  const size_t first = hex ? 3 : 2;
  const int base = hex ? 16 : 10;
  const auto digit = [&](char c) {
    return hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
  };
  if (digit(b[first]) < 0) return '&';
  long value = 0;
  // For "&#x6A;" the value goes 6, then 6 * 16 + 10 = 106, 'j', and the semicolon makes six bytes
  // used.
  for (size_t i = first; i < m; ++i) {
    if (b[i] == ';') {
      *used = i + 1;
      return static_cast<int>(value);
    }
    const int d = digit(b[i]);
    // The byte that ends the digits isn't consumed: "&#106a" gives 106 with five bytes used, and
    // the 'a' is read next.
    if (d < 0) {
      *used = i;
      return static_cast<int>(value);
    }
    value = value * base + d;
    // Gives up on large numbers, which also keeps value from overflowing on a long run of digits.
    // Only the '&' counts as used, as *used is still 1.
    if (value > 0x1000FF) return '&';
  }
  *used = m;
  return static_cast<int>(value);
}

// Compares decoded characters with an upper-case prefix, so "&#106;" matches 'J' as well as a
// plain 'j' does.
bool EntityStartsWith(std::string_view value, std::string_view prefix) {
  size_t k = 0;
  bool leading = true;
  while (!value.empty()) {
    if (k == prefix.size()) return true;
    size_t used = 0;
    int c = NextDecoded(value, &used);
    value.remove_prefix(used);
    // Before the first real character, everything up to and including the space is skipped. After
    // it only NUL, tab, line feed and carriage return are, so a space inside the scheme breaks the
    // match.
    if (leading && c <= 32) continue;
    leading = false;
    if (c == 0 || c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c > 0xFF || c != static_cast<unsigned char>(prefix[k])) return false;
    ++k;
  }
  // Covers a value that ends exactly where the prefix does, as the test at the top of the loop
  // then doesn't run again.
  return k == prefix.size();
}

bool IsBlackUrl(std::string_view value) {
  size_t i = 0;
  // Raw control, space and non-ASCII bytes in front are dropped before any decoding. The casts
  // matter where char is signed, since bytes from 0x80 up would otherwise be negative.
  while (i < value.size() && (static_cast<unsigned char>(value[i]) <= 0x20 ||
                              static_cast<unsigned char>(value[i]) >= 0x7F)) {
    ++i;
  }
  value.remove_prefix(i);
  for (std::string_view scheme : kUrlSchemes) {
    if (EntityStartsWith(value, scheme)) return true;
  }
  return false;
}

// Gets the text after the opening marks, whichever comment form it came from: "<?xml ...>" arrives
// as "xml ..." through BogusComment, and "<!--[if ...-->" as "[if ..." through Comment.
bool IsBlackComment(std::string_view c) {
  if (c.find('`') != std::string_view::npos) return true;
  if (c.size() > 3) {
    if (c[0] == '[' && AsciiUpper(c[1]) == 'I' && AsciiUpper(c[2]) == 'F')
      return true;  // conditional comment
    if (StartsWithNoCase(c, "XML")) return true;
  }
  if (c.size() > 5 && (StartsWithNoCase(c, "IMPORT") || StartsWithNoCase(c, "ENTITY"))) return true;
  return false;
}

bool IsXssInContext(std::string_view input, HtmlContext context) {
  HtmlTokenizer tok(input, context);
  AttrKind kind = AttrKind::kNone;
  while (tok.Next()) {
    const std::string_view t = tok.token();
    // The kind applies only to a value that comes directly after its name; any other token in
    // between clears it. A listed attribute without a value token is therefore not reported.
    if (tok.type() != HtmlTokenType::kAttrValue) kind = AttrKind::kNone;
    switch (tok.type()) {
      case HtmlTokenType::kDoctype:
        return true;
      case HtmlTokenType::kTagNameOpen:
        if (IsBlackTag(t)) return true;
        break;
      case HtmlTokenType::kAttrName:
        kind = Classify(t);
        break;
      case HtmlTokenType::kAttrValue:
        switch (kind) {
          case AttrKind::kNone:
            break;
          case AttrKind::kBlack:
          case AttrKind::kStyle:
            return true;
          case AttrKind::kUrl:
            if (IsBlackUrl(t)) return true;
            break;
          case AttrKind::kIndirect:
            // The value names an attribute here, so it is enough that this name has a kind of its
            // own.
            if (Classify(t) != AttrKind::kNone) return true;
            break;
        }
        kind = AttrKind::kNone;
        break;
      case HtmlTokenType::kTagComment:
        if (IsBlackComment(t)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// The names are compared literally with the expected lines of the html5 unit vectors, so a changed
// spelling breaks those tests.
std::string_view HtmlTokenTypeName(HtmlTokenType type) {
  switch (type) {
    case HtmlTokenType::kDataText:
      return "DATA_TEXT";
    case HtmlTokenType::kTagNameOpen:
      return "TAG_NAME_OPEN";
    case HtmlTokenType::kTagNameClose:
      return "TAG_NAME_CLOSE";
    case HtmlTokenType::kTagNameSelfClose:
      return "TAG_NAME_SELFCLOSE";
    case HtmlTokenType::kTagData:
      return "TAG_DATA";
    case HtmlTokenType::kTagClose:
      return "TAG_CLOSE";
    case HtmlTokenType::kAttrName:
      return "ATTR_NAME";
    case HtmlTokenType::kAttrValue:
      return "ATTR_VALUE";
    case HtmlTokenType::kTagComment:
      return "TAG_COMMENT";
    case HtmlTokenType::kDoctype:
      return "DOCTYPE";
  }
  return "";
}

// The same text can be harmless as page content but not inside a tag or a quoted value: "x'
// onload=y" is plain text in kData, yet in kSingleQuoted the quote ends a value and an attribute
// follows.
bool DetectXSS(std::string_view input) {
  for (HtmlContext c :
       {HtmlContext::kData, HtmlContext::kBeforeAttrName, HtmlContext::kSingleQuoted,
        HtmlContext::kDoubleQuoted, HtmlContext::kBackQuoted}) {
    if (IsXssInContext(input, c)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// HTML tokenizer

HtmlTokenizer::HtmlTokenizer(std::string_view input, HtmlContext context) : s_(input) {
  switch (context) {
    case HtmlContext::kData:
      state_ = State::kData;
      break;
    case HtmlContext::kBeforeAttrName:
      state_ = State::kBeforeAttrName;
      break;
    case HtmlContext::kSingleQuoted:
      state_ = State::kQuotedValue;
      quote_ = '\'';
      break;
    case HtmlContext::kDoubleQuoted:
      state_ = State::kQuotedValue;
      quote_ = '"';
      break;
    case HtmlContext::kBackQuoted:
      state_ = State::kQuotedValue;
      quote_ = '`';
      break;
  }
}

bool HtmlTokenizer::Next() { return Run(state_); }

// Saving the state before the call means that a method returning false without a token leaves the
// tokenizer in that state.
bool HtmlTokenizer::Run(State state) {
  state_ = state;
  switch (state) {
    case State::kData:
      return Data();
    case State::kTagOpen:
      return TagOpen();
    case State::kEndTagOpen:
      return EndTagOpen();
    case State::kTagName:
      return TagName();
    case State::kTagNameClose:
      return TagNameClose();
    case State::kBeforeAttrName:
      return BeforeAttrName();
    case State::kAttrName:
      return AttrName();
    case State::kAfterAttrName:
      return AfterAttrName();
    case State::kBeforeAttrValue:
      return BeforeAttrValue();
    case State::kQuotedValue:
      return QuotedValue();
    case State::kUnquotedValue:
      return UnquotedValue();
    case State::kAfterQuotedValue:
      return AfterQuotedValue();
    case State::kSelfClosing:
      return SelfClosing();
    case State::kBogusComment:
      return BogusComment();
    case State::kPercentComment:
      return PercentComment();
    case State::kMarkupDecl:
      return MarkupDecl();
    case State::kComment:
      return Comment();
    case State::kCdata:
      return Cdata();
    case State::kDoctype:
      return Doctype();
    case State::kEof:
      return false;
  }
  return false;
}

// Records the token as the range from start up to but not including end, and the state in which
// Next resumes. It doesn't move p_, so callers set that first.
bool HtmlTokenizer::Emit(HtmlTokenType type, size_t start, size_t end, State next) {
  type_ = type;
  tok_start_ = start;
  tok_len_ = end - start;
  state_ = next;
  return true;
}

bool HtmlTokenizer::Data() {
  const size_t n = s_.size();
  const size_t i = s_.find('<', p_);
  if (i == std::string_view::npos) {
    if (p_ >= n) return false;
    const size_t start = p_;
    p_ = n;
    return Emit(HtmlTokenType::kDataText, start, n, State::kEof);
  }
  const size_t start = p_;
  p_ = i + 1;
  // No empty text token is emitted when '<' comes first. In both cases p_ is one past the '<',
  // which TagOpen relies on when it steps back to it.
  if (i == start) return Run(State::kTagOpen);
  return Emit(HtmlTokenType::kDataText, start, i, State::kTagOpen);
}

bool HtmlTokenizer::TagOpen() {
  if (p_ >= s_.size()) return false;
  const char c = s_[p_];
  switch (c) {
    case '!':
      ++p_;
      return Run(State::kMarkupDecl);
    case '/':
      ++p_;
      is_close_ = true;
      return Run(State::kEndTagOpen);
    case '?':
      ++p_;
      return Run(State::kBogusComment);
    case '%':
      ++p_;
      return Run(State::kPercentComment);
    default:
      break;
  }
  // p_ stays on the first character of the name, which TagName takes as the token start.
  if (IsAsciiLetter(c) || c == '\0') return Run(State::kTagName);
  // A lone '<' is text.
  return Emit(HtmlTokenType::kDataText, p_ - 1, p_, State::kData);
}

bool HtmlTokenizer::EndTagOpen() {
  if (p_ >= s_.size()) return false;
  const char c = s_[p_];
  // "</>" gives no tag token; p_ is still on the '>', which becomes the start of the following
  // text.
  if (c == '>') return Run(State::kData);
  if (IsAsciiLetter(c)) return Run(State::kTagName);
  is_close_ = false;
  return Run(State::kBogusComment);
}

bool HtmlTokenizer::TagName() {
  const size_t n = s_.size();
  for (size_t i = p_; i < n; ++i) {
    const char c = s_[i];
    // A NUL stays part of the tag name instead of ending it, and StripNulUpper drops it before the
    // table lookup.
    if (c != '\0' && IsSpace(c)) {
      const size_t start = p_;
      p_ = i + 1;
      return Emit(HtmlTokenType::kTagNameOpen, start, i, State::kBeforeAttrName);
    }
    if (c == '/') {
      const size_t start = p_;
      p_ = i + 1;
      return Emit(HtmlTokenType::kTagNameOpen, start, i, State::kSelfClosing);
    }
    if (c == '>') {
      const size_t start = p_;
      // A closing tag is a single token that takes in its '>'. For an opening tag p_ stays on the
      // '>', so that TagNameClose can emit it as a separate token.
      if (is_close_) {
        p_ = i + 1;
        is_close_ = false;
        return Emit(HtmlTokenType::kTagClose, start, i, State::kData);
      }
      p_ = i;
      return Emit(HtmlTokenType::kTagNameOpen, start, i, State::kTagNameClose);
    }
  }
  const size_t start = p_;
  p_ = n;
  return Emit(HtmlTokenType::kTagNameOpen, start, n, State::kEof);
}

bool HtmlTokenizer::TagNameClose() {
  is_close_ = false;
  const size_t start = p_;
  ++p_;
  return Emit(HtmlTokenType::kTagNameClose, start, start + 1,
              p_ < s_.size() ? State::kData : State::kEof);
}

bool HtmlTokenizer::BeforeAttrName() {
  const size_t n = s_.size();
  while (true) {
    while (p_ < n && IsSpace(s_[p_])) ++p_;
    if (p_ >= n) return false;
    const char c = s_[p_];
    if (c == '/') {
      ++p_;
      // Slashes between attributes are skipped. Only one directly before '>' or at the end of the
      // input goes to SelfClosing, with p_ just past the slash.
      if (p_ < n && s_[p_] != '>') continue;
      return Run(State::kSelfClosing);
    }
    if (c == '>') {
      const size_t start = p_;
      ++p_;
      return Emit(HtmlTokenType::kTagNameClose, start, start + 1, State::kData);
    }
    return Run(State::kAttrName);
  }
}

bool HtmlTokenizer::AttrName() {
  const size_t n = s_.size();
  const size_t start = p_;
  // Starts at the second byte, so the first belongs to the name whatever it is. This guarantees
  // progress, and "<a =b=c>" gives the name "=b" with the value "c".
  for (size_t i = p_ + 1; i < n; ++i) {
    const char c = s_[i];
    State next;
    size_t resume = i + 1;
    if (IsSpace(c)) {
      next = State::kAfterAttrName;
    } else if (c == '/') {
      next = State::kSelfClosing;
    } else if (c == '=') {
      next = State::kBeforeAttrValue;
    } else if (c == '>') {
      next = State::kTagNameClose;
      // Stays on the '>' because TagNameClose expects p_ there; the other delimiters are consumed.
      resume = i;
    } else {
      continue;
    }
    p_ = resume;
    return Emit(HtmlTokenType::kAttrName, start, i, next);
  }
  p_ = n;
  return Emit(HtmlTokenType::kAttrName, start, n, State::kEof);
}

// Allows white space before the '=', so "a = b" still ties the value to its name. Anything else
// begins a new attribute.
bool HtmlTokenizer::AfterAttrName() {
  const size_t n = s_.size();
  while (p_ < n && IsSpace(s_[p_])) ++p_;
  if (p_ >= n) return false;
  switch (s_[p_]) {
    case '/':
      ++p_;
      return Run(State::kSelfClosing);
    case '=':
      ++p_;
      return Run(State::kBeforeAttrValue);
    case '>':
      return Run(State::kTagNameClose);
    default:
      return Run(State::kAttrName);
  }
}

bool HtmlTokenizer::BeforeAttrValue() {
  const size_t n = s_.size();
  while (p_ < n && IsSpace(s_[p_])) ++p_;
  if (p_ >= n) {
    // An '=' with nothing after it gives no value token.
    state_ = State::kEof;
    return false;
  }
  const char c = s_[p_];
  if (c == '"' || c == '\'' || c == '`') {
    quote_ = c;
    return Run(State::kQuotedValue);
  }
  return Run(State::kUnquotedValue);
}

// quote_ was set by BeforeAttrValue or, when the input is taken to begin inside a value, by the
// constructor. In that second case "x' y=z" yields the value "x" and then the attribute y.
bool HtmlTokenizer::QuotedValue() {
  // Skips the opening quote; a value assumed to start inside quotes has none.
  if (p_ > 0) ++p_;
  const size_t start = p_;
  const size_t i = p_ <= s_.size() ? s_.find(quote_, p_) : std::string_view::npos;
  if (i == std::string_view::npos) {
    p_ = s_.size();
    return Emit(HtmlTokenType::kAttrValue, start, s_.size(), State::kEof);
  }
  p_ = i + 1;
  return Emit(HtmlTokenType::kAttrValue, start, i, State::kAfterQuotedValue);
}

bool HtmlTokenizer::UnquotedValue() {
  const size_t n = s_.size();
  const size_t start = p_;
  // Only white space and '>' end the value, so slashes and quotes remain in it. A '>' right after
  // the '=' gives an empty value token.
  for (size_t i = p_; i < n; ++i) {
    if (IsSpace(s_[i])) {
      p_ = i + 1;
      return Emit(HtmlTokenType::kAttrValue, start, i, State::kBeforeAttrName);
    }
    if (s_[i] == '>') {
      p_ = i;
      return Emit(HtmlTokenType::kAttrValue, start, i, State::kTagNameClose);
    }
  }
  p_ = n;
  return Emit(HtmlTokenType::kAttrValue, start, n, State::kEof);
}

bool HtmlTokenizer::AfterQuotedValue() {
  if (p_ >= s_.size()) return false;
  const char c = s_[p_];
  if (IsSpace(c)) {
    ++p_;
    return Run(State::kBeforeAttrName);
  }
  if (c == '/') {
    ++p_;
    return Run(State::kSelfClosing);
  }
  if (c == '>') {
    const size_t start = p_;
    ++p_;
    return Emit(HtmlTokenType::kTagNameClose, start, start + 1, State::kData);
  }
  // No space is needed after the closing quote: in a="b"c the c starts a new attribute.
  return Run(State::kBeforeAttrName);
}

bool HtmlTokenizer::SelfClosing() {
  if (p_ >= s_.size()) return false;
  if (s_[p_] == '>') {
    // Callers come here with p_ one past the slash, so the token is the two bytes "/>". A slash
    // not followed by '>' is dropped.
    const size_t start = p_ - 1;
    ++p_;
    return Emit(HtmlTokenType::kTagNameSelfClose, start, p_, State::kData);
  }
  return Run(State::kBeforeAttrName);
}

bool HtmlTokenizer::BogusComment() {
  const size_t start = p_;
  const size_t i = s_.find('>', p_);
  if (i == std::string_view::npos) {
    p_ = s_.size();
    return Emit(HtmlTokenType::kTagComment, start, s_.size(), State::kEof);
  }
  p_ = i + 1;
  return Emit(HtmlTokenType::kTagComment, start, i, State::kData);
}

bool HtmlTokenizer::PercentComment() {
  const size_t n = s_.size();
  const size_t start = p_;
  size_t from = p_;
  while (true) {
    const size_t i = s_.find('%', from);
    // A '%' as the last byte can't be followed by '>', and testing for it keeps the read of s_[i +
    // 1] in range.
    if (i == std::string_view::npos || i + 1 == n) {
      p_ = n;
      return Emit(HtmlTokenType::kTagComment, start, n, State::kEof);
    }
    if (s_[i + 1] != '>') {
      // Moves on by one byte only, so in "%%>" the second '%' still closes the comment and the
      // first is part of its text.
      from = i + 1;
      continue;
    }
    p_ = i + 2;
    return Emit(HtmlTokenType::kTagComment, start, i, State::kData);
  }
}

bool HtmlTokenizer::MarkupDecl() {
  // substr would throw if p_ were past the end; it can't be, because TagOpen stepped over a byte
  // that it had checked.
  const std::string_view rest = s_.substr(p_);
  // DOCTYPE is matched in any case, "[CDATA[" only as written. p_ isn't moved for a doctype, so
  // its token includes the word itself.
  if (rest.size() >= 7 && StartsWithNoCase(rest, "DOCTYPE")) return Run(State::kDoctype);
  if (rest.size() >= 7 && rest.starts_with("[CDATA[")) {
    p_ += 7;
    return Run(State::kCdata);
  }
  if (rest.size() >= 2 && rest.starts_with("--")) {
    p_ += 2;
    return Run(State::kComment);
  }
  return Run(State::kBogusComment);
}

bool HtmlTokenizer::Comment() {
  const size_t n = s_.size();
  const size_t start = p_;
  size_t from = p_;
  const auto unterminated = [&] {
    p_ = n;
    return Emit(HtmlTokenType::kTagComment, start, n, State::kEof);
  };
  while (true) {
    const size_t i = s_.find('-', from);
    // A terminator takes at least three bytes, so a dash closer to the end than that leaves the
    // comment open.
    if (i == std::string_view::npos || i + 2 >= n) return unterminated();
    size_t j = i + 1;
    while (j < n && s_[j] == '\0') ++j;
    if (j == n) return unterminated();
    // Both "-->" and "-!>" end a comment, and NULs after the first dash are ignored. For "a-!>b"
    // the token is "a" and reading goes on at "b".
    if (s_[j] != '-' && s_[j] != '!') {
      from = i + 1;
      continue;
    }
    ++j;
    if (j == n) return unterminated();
    if (s_[j] != '>') {
      // Restarts right after the first dash, so that "--->" closes at its second dash and keeps
      // one dash as text.
      from = i + 1;
      continue;
    }
    p_ = j + 1;
    return Emit(HtmlTokenType::kTagComment, start, i, State::kData);
  }
}

bool HtmlTokenizer::Cdata() {
  const size_t n = s_.size();
  const size_t start = p_;
  size_t from = p_;
  while (true) {
    const size_t i = s_.find(']', from);
    if (i == std::string_view::npos || i + 2 >= n) {
      p_ = n;
      // The content is emitted as plain text, a token type that IsXssInContext ignores.
      return Emit(HtmlTokenType::kDataText, start, n, State::kEof);
    }
    if (s_[i + 1] == ']' && s_[i + 2] == '>') {
      p_ = i + 3;
      return Emit(HtmlTokenType::kDataText, start, i, State::kData);
    }
    from = i + 1;
  }
}

// The extent of the token matters only to callers that print it, as IsXssInContext reports any
// doctype whatever it contains.
bool HtmlTokenizer::Doctype() {
  const size_t start = p_;
  const size_t i = s_.find('>', p_);
  if (i == std::string_view::npos) {
    p_ = s_.size();
    return Emit(HtmlTokenType::kDoctype, start, s_.size(), State::kEof);
  }
  p_ = i + 1;
  return Emit(HtmlTokenType::kDoctype, start, i, State::kData);
}

}  // namespace tessark::libinjection
