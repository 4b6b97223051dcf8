/*
 * Expands "{{ ... }}" actions in a text, using a small part of Go's template syntax: strings,
 * integers, pipes, parentheses, comments, trim markers and the function repeat. ExpandTemplate
 * copies the literal text and hands each action to a Lexer, which an Evaluator pulls tokens from
 * while it computes the value directly, without a syntax tree. The Lexer's position and trim flag
 * then tell the main loop where and how to go on. Errors travel up as failed Results, and the
 * first one ends the expansion.
 */
#include "tests/crs/case_template.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vigil::crs {
namespace {

// A case file is test input, but a hostile or mistyped count must not take the runner's memory.
constexpr size_t kMaxOutput = size_t{64} << 20;
// Bounds the recursion from Pipeline through Command and Operand back to Pipeline. The outermost
// pipeline has depth 0, so 64 nested parentheses are accepted and the 65th fails.
constexpr int kMaxNesting = 64;

using Value = std::variant<std::string, int64_t>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// "{{- " trims the text before the action; the dash needs a blank after it ("{{-3}}" is -3).
bool LeftTrimAt(std::string_view text, size_t open) {
  // The size test comes first so that both the dash and the character after it exist before they
  // are read.
  return text.size() > open + 3 && text[open + 2] == '-' && IsSpace(text[open + 3]);
}

// Writes a lead byte that tells the length, then six bits per following byte: 0xE9 becomes C3 A9.
// The caller must have ruled out surrogates and values above 0x10FFFF, which are not checked here.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Also used for decimal numbers, where the caller rejects digits not below its base. -1 means not
// a digit at all.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text is meaningful for strings and identifiers only, number for kNumber only. The default token
// is kEnd, the closing delimiter.
struct Token {
  enum Kind { kString, kNumber, kIdent, kPipe, kOpen, kClose, kEnd };
  explicit Token(Kind k = kEnd, std::string t = {}, int64_t n = 0)
      : kind(k), text(std::move(t)), number(n) {}
  Kind kind;
  std::string text;  // the string's value or the identifier
  int64_t number;
};

// Tokens of one action, up to and including its closing delimiter.
class Lexer {
 public:
  Lexer(std::string_view text, size_t pos) : s_(text), pos_(pos) {}

  Result<Token> Next() {
    // Remembered to see whether blanks were skipped: "-}}" is a trim marker only after a blank. In
    // {{"a"-}} the dash directly follows the string and is reported as unexpected.
    const size_t before = pos_;
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    const std::string_view rest = s_.substr(pos_);
    // The text ran out before a closing delimiter.
    if (rest.empty()) return Fail("unclosed action");
    if (rest.starts_with("-}}") && pos_ > before) {
      pos_ += 3;
      trim_after_ = true;
      return Token();
    }
    if (rest.starts_with("}}")) {
      pos_ += 2;
      return Token();
    }
    const char c = rest.front();
    switch (c) {
      case '|':
        ++pos_;
        return Token(Token::kPipe);
      case '(':
        ++pos_;
        return Token(Token::kOpen);
      case ')':
        ++pos_;
        return Token(Token::kClose);
      case '"':
        return Quoted();
      case '`': {
        const size_t end = s_.find('`', pos_ + 1);
        // Raw strings take everything up to the next backquote, line breaks and backslashes
        // included.
        if (end == std::string_view::npos) return Fail("unterminated raw quoted string");
        Token t(Token::kString, std::string(s_.substr(pos_ + 1, end - pos_ - 1)));
        pos_ = end + 1;
        return t;
      }
      default:
        break;
    }
    if ((c >= '0' && c <= '9') ||
        ((c == '-' || c == '+') && rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9')) {
      return Number();
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      size_t end = pos_;
      while (end < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[end])) != 0 || s_[end] == '_')) {
        ++end;
      }
      Token t(Token::kIdent, std::string(s_.substr(pos_, end - pos_)));
      pos_ = end;
      return t;
    }
    return Failf("unexpected {:?} in action", std::string(1, c));
  }

  size_t pos() const { return pos_; }
  bool trim_after() const { return trim_after_; }

 private:
  // pos_ is at the opening quote and moves past the closing one only on success.
  Result<Token> Quoted() {
    Token t(Token::kString);
    size_t i = pos_ + 1;
    for (;;) {
      if (i >= s_.size() || s_[i] == '\n') return Fail("unterminated quoted string");
      const char c = s_[i++];
      if (c == '"') break;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (i >= s_.size()) return Fail("unterminated quoted string");
      const char e = s_[i++];
      static constexpr std::string_view kFrom = "abfnrtv\\\"";
      static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\\\"";
      // The two strings run in parallel: 'n' is at index 3 of kFrom and the newline at index 3 of
      // kTo.
      if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
        t.text += kTo[k];
        continue;
      }
      if (e >= '0' && e <= '7') {  // three octal digits: a byte
        // The first digit has been consumed already, so two more must be left. "\101" gives (1 * 8
        // + 0) * 8 + 1 = 65, the letter A.
        if (i + 2 > s_.size()) return Fail("invalid escape in quoted string");
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          const char d = s_[i++];
          if (d < '0' || d > '7') return Fail("invalid escape in quoted string");
          v = v * 8 + (d - '0');
        }
        // Three octal digits reach 511, but only values up to \377 fit a byte.
        if (v > 255) return Fail("invalid escape in quoted string");
        t.text += static_cast<char>(v);
        continue;
      }
      // Zero digits marks an unknown escape, which is an error and is not copied through.
      const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits == 0 || i + static_cast<size_t>(digits) > s_.size()) {
        return Fail("invalid escape in quoted string");
      }
      uint32_t v = 0;
      for (int k = 0; k < digits; ++k) {
        const int d = HexDigit(s_[i++]);
        if (d < 0) return Fail("invalid escape in quoted string");
        v = v * 16 + static_cast<uint32_t>(d);
      }
      if (e == 'x') {
        t.text += static_cast<char>(v);
      } else if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) {
        return Fail("invalid escape in quoted string");
      } else {
        AppendUtf8(t.text, v);
      }
    }
    pos_ = i;
    return t;
  }

  // Takes the whole run of letters, digits and signs before checking it, so "12ab" or "1-2" is one
  // bad number and not two tokens. A leading zero does not mean octal: "010" is ten.
  Result<Token> Number() {
    size_t end = pos_;
    while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) != 0 ||
                               s_[end] == '-' || s_[end] == '+')) {
      ++end;
    }
    std::string_view digits = s_.substr(pos_, end - pos_);
    const std::string literal(digits);
    pos_ = end;
    bool negative = false;
    if (digits.front() == '-' || digits.front() == '+') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short for this branch and fails below, because x is not a digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char d : digits) {
      const int x = HexDigit(d);
      // Checks v * base + x against INT64_MAX without computing it, so nothing can overflow. After
      // 922337203685477580 in base 10, a 7 still fits and an 8 does not. The same limit holds for
      // negative numbers, so the smallest int64_t cannot be written.
      if (x < 0 || x >= base || v > (uint64_t{INT64_MAX} - static_cast<uint64_t>(x)) / base) {
        return Failf("bad number syntax: {:?}", literal);
      }
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(x);
    }
    const auto n = static_cast<int64_t>(v);
    return Token(Token::kNumber, {}, negative ? -n : n);
  }

  std::string_view s_;
  size_t pos_;
  bool trim_after_ = false;
};

std::string TypeName(const Value& v) {
  return std::holds_alternative<std::string>(v) ? "string" : "int";
}

// repeat is the only function. The count comes first and the text last, which lets the text be
// piped in: "ab" | repeat 3 arrives as 3, "ab" and gives "ababab".
Result<Value> Call(const std::string& name, const std::vector<Value>& args) {
  if (name != "repeat") return Failf("function {:?} not defined", name);
  if (args.size() != 2) return Failf("wrong number of args for repeat: want 2 got {}", args.size());
  const auto* count = std::get_if<int64_t>(&args[0]);
  const auto* text = std::get_if<std::string>(&args[1]);
  if (count == nullptr) return Failf("repeat: count is a {}, not an int", TypeName(args[0]));
  if (text == nullptr) return Failf("repeat: text is an {}, not a string", TypeName(args[1]));
  if (*count < 0) return Failf("repeat: negative count {}", *count);
  // Dividing the limit avoids an overflow in count times size, and the test for empty text avoids
  // dividing by zero. For a text of 3 bytes the highest count is 67108864 / 3 = 22369621.
  if (!text->empty() && static_cast<uint64_t>(*count) > kMaxOutput / text->size()) {
    return Failf("repeat: the result would exceed {} bytes", kMaxOutput);
  }
  std::string out;
  out.reserve(text->size() * static_cast<size_t>(*count));
  for (int64_t i = 0; i < *count; ++i) out += *text;
  return out;
}

// Parses and evaluates one action's pipeline with one token of look-ahead.
class Evaluator {
 public:
  explicit Evaluator(Lexer& lex) : lex_(lex) {}

  // The action's value; the closing delimiter has been read.
  Result<Value> Action() {
    // Loads the first token; the methods below expect the current token in tok_ and leave the next
    // unused one there.
    if (auto t = Advance(); !t) return Fail(t.error());
    auto v = Pipeline(0);
    if (!v) return v;
    // Catches a stray closing parenthesis, as in {{ 3) }}, at which the pipeline stops without an
    // error.
    if (tok_.kind != Token::kEnd) return Fail("unexpected token after the pipeline");
    return v;
  }

 private:
  Result<void> Advance() {
    auto t = lex_.Next();
    if (!t) return Fail(t.error());
    tok_ = std::move(*t);
    return {};
  }

  // Runs the commands from left to right, handing each result to the next. It stops at the first
  // token that is not a pipe and leaves it in tok_, so that the caller can demand the end or a
  // closing parenthesis.
  Result<Value> Pipeline(int depth) {
    if (depth > kMaxNesting) return Fail("parentheses nested too deep");
    std::optional<Value> piped;
    for (;;) {
      auto v = Command(depth, std::move(piped));
      if (!v) return v;
      if (tok_.kind != Token::kPipe) return v;
      piped = std::move(*v);
      if (auto t = Advance(); !t) return Fail(t.error());
    }
  }

  // One command: a function and its arguments (the piped value last), or a single operand.
  Result<Value> Command(int depth, std::optional<Value> piped) {
    if (tok_.kind == Token::kIdent) {
      // Copied because Advance overwrites tok_.
      const std::string name = tok_.text;
      if (auto t = Advance(); !t) return Fail(t.error());
      std::vector<Value> args;
      while (tok_.kind == Token::kString || tok_.kind == Token::kNumber ||
             tok_.kind == Token::kOpen || tok_.kind == Token::kIdent) {
        auto a = Operand(depth);
        if (!a) return a;
        args.push_back(std::move(*a));
      }
      if (piped) args.push_back(std::move(*piped));
      return Call(name, args);
    }
    // Only a function can receive a piped value, so "a" | "b" is an error.
    if (piped) return Fail("non executable command in pipeline");
    auto v = Operand(depth);
    if (!v) return v;
    if (tok_.kind != Token::kEnd && tok_.kind != Token::kPipe && tok_.kind != Token::kClose) {
      return Fail("can't give argument to non-function");
    }
    return v;
  }

  Result<Value> Operand(int depth) {
    Value v;
    switch (tok_.kind) {
      case Token::kString:
        // Moving the text out is fine, as the Advance at the end replaces the token.
        v = std::move(tok_.text);
        break;
      case Token::kNumber:
        v = tok_.number;
        break;
      case Token::kIdent: {  // a function as an argument is called without arguments
        // Since repeat needs two arguments, naming it as an argument reports a wrong count; to
        // pass its result it must stand in parentheses.
        auto r = Call(tok_.text, {});
        if (!r) return r;
        v = std::move(*r);
        break;
      }
      case Token::kOpen: {
        if (auto t = Advance(); !t) return Fail(t.error());
        // The inner pipeline stops at the closing parenthesis, which the Advance below then
        // consumes.
        auto inner = Pipeline(depth + 1);
        if (!inner) return inner;
        if (tok_.kind != Token::kClose) return Fail("unclosed left paren");
        v = std::move(*inner);
        break;
      }
      case Token::kEnd:
        return Fail("missing value for command");
      default:
        return Fail("unexpected token in operand");
    }
    // The closing delimiter is never passed as an operand, so no token is read after it and the
    // lexer's position stays just behind "}}".
    if (auto t = Advance(); !t) return Fail(t.error());
    return v;
  }

  Lexer& lex_;
  Token tok_;
};

}  // namespace

// Returns the expanded text or the first error, never a partial result. For example, x {{- repeat
// 2 "ab" -}} y becomes "xababy": the blanks outside the action are trimmed on both sides.
Result<std::string> ExpandTemplate(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool trim_before = false;  // the previous action ended with "-}}"
  for (;;) {
    const size_t open = text.find("{{", pos);
    // Without a further action npos is passed on as the length, which takes the rest of the text.
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (trim_before) literal = TrimLeft(literal);
    const bool trim = open != std::string_view::npos && LeftTrimAt(text, open);
    if (trim) literal = TrimRight(literal);
    out += literal;
    if (open == std::string_view::npos) return out;

    // A trimming opener is four characters long: two braces, the dash and its blank. More blanks
    // are left to the lexer, but a comment must begin exactly here.
    const size_t start = open + (trim ? 4 : 2);
    Lexer lex(text, start);
    // A comment fills the whole action: "{{/* ... */}}", trim markers allowed.
    if (text.substr(start).starts_with("/*")) {
      const size_t close = text.find("*/", start + 2);
      if (close == std::string_view::npos) return Fail("unclosed comment");
      Lexer after(text, close + 2);
      auto t = after.Next();
      if (!t || t->kind != Token::kEnd) return Fail("comment ends before closing delimiter");
      pos = after.pos();
      trim_before = after.trim_after();
      continue;
    }
    Evaluator eval(lex);
    auto v = eval.Action();
    if (!v) return Fail(v.error());
    if (const auto* s = std::get_if<std::string>(&*v)) {
      out += *s;
    } else {
      out += std::to_string(std::get<int64_t>(*v));
    }
    // Checked after each action, so many results that are each within the limit cannot add up
    // without bound.
    if (out.size() > kMaxOutput) return Failf("the result would exceed {} bytes", kMaxOutput);
    pos = lex.pos();
    trim_before = lex.trim_after();
  }
}

}  // namespace vigil::crs
