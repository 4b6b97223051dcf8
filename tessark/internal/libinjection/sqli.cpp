/*
 * Judges whether an input string reads as an SQL injection. The input is cut into typed tokens,
 * the token list is folded by rewrite rules to at most five, and the type letters of what remains
 * form a fingerprint that is looked up in a sorted table. DetectSQLi drives this, building a fresh
 * SqlParser for each combination of quote context and comment mode it tries. Within a parser the
 * order matters: Fingerprint runs Fold, which pulls tokens through NextToken, and IsInjection then
 * reads the folded tokens, the fingerprint and the token counters left behind.
 */
#include "tessark/internal/libinjection/sqli.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessark::libinjection {
namespace {

// A row of the included keyword table. LookupKeyword searches it by halves with an upper-cased
// key, so the rows must stay sorted by byte value and spelled in upper case. A row of type '\0'
// would look the same as a missing word.
struct Keyword {
  std::string_view word;
  char type;
};

#include "tessark/internal/libinjection/sqli_tables.inc"

// Computed from the table at compile time, so a longer keyword enlarges the buffer in
// LookupKeyword without a further edit.
constexpr size_t kMaxKeywordLen = [] {
  size_t m = 0;
  for (const auto& k : kKeywords) m = std::max(m, k.word.size());
  return m;
}();

// Tokenizer rule selected by the first byte of a token.
enum class Rule : uint8_t {
  kWhite,
  kOp1,
  kOp2,
  kString,
  kHash,
  kMoney,
  kChar,
  kDash,
  kNumber,
  kSlash,
  kOther,
  kVar,
  kBracketWord,
  kBackslash,
  kTick,
  // The lettered string rules cover prefixes such as b'01' or N'x'. When the quote does not follow
  // as required, their parsers fall back to ParseWord.
  kBString,
  kEString,
  kNString,
  kQString,
  kUString,
  kXString,
  kWord,
};

// Filled with kWord first, then overridden. Letters without a prefix meaning, the underscore and
// bytes from 0x80 up, except 0xA0, therefore start a word.
constexpr std::array<Rule, 256> kRules = [] {
  std::array<Rule, 256> r{};
  r.fill(Rule::kWord);
  // Wider than the kWhite set: a byte such as 0x01 is skipped between tokens but does not end a
  // word, so "a\x01b" is a single word.
  for (int c = 0; c <= 0x20; ++c) r[c] = Rule::kWhite;
  r[0x7F] = Rule::kWhite;
  r[0xA0] = Rule::kWhite;
  for (unsigned char c : std::string_view("!&*:<=>|")) r[c] = Rule::kOp2;
  for (unsigned char c : std::string_view("%+^~")) r[c] = Rule::kOp1;
  r['"'] = r['\''] = Rule::kString;
  r['#'] = Rule::kHash;
  r['$'] = Rule::kMoney;
  for (unsigned char c : std::string_view("(),;{}")) r[c] = Rule::kChar;
  r['-'] = Rule::kDash;
  r['.'] = Rule::kNumber;
  for (int c = '0'; c <= '9'; ++c) r[c] = Rule::kNumber;
  r['/'] = Rule::kSlash;
  r['?'] = r[']'] = Rule::kOther;
  r['@'] = Rule::kVar;
  r['['] = Rule::kBracketWord;
  r['\\'] = Rule::kBackslash;
  r['`'] = Rule::kTick;
  r['B'] = r['b'] = Rule::kBString;
  r['E'] = r['e'] = Rule::kEString;
  r['N'] = r['n'] = Rule::kNString;
  r['Q'] = r['q'] = Rule::kQString;
  r['U'] = r['u'] = Rule::kUString;
  r['X'] = r['x'] = Rule::kXString;
  return r;
}();

using ByteSet = std::array<bool, 256>;

// NUL needs its own flag because a string_view built from a literal stops at the first NUL.
constexpr ByteSet MakeSet(std::string_view members, bool with_nul) {
  ByteSet s{};
  for (unsigned char c : members) s[c] = true;
  if (with_nul) s[0] = true;
  return s;
}

constexpr ByteSet kWhite = [] {
  ByteSet s = MakeSet(" \t\n\v\f\r", true);
  s[0xA0] = true;
  return s;
}();
// The dot and the backtick are left out, so that ParseWord meets them inside its run and can split
// there. No byte that leads to ParseWord may be in this set: the run would be empty and the
// position would never advance.
constexpr ByteSet kWordStop = [] {
  ByteSet s = MakeSet(" []{}<>:\\?=@!#~+-*/&|^%(),';\t\n\v\f\r\"", true);
  s[0xA0] = true;
  return s;
}();
// Unlike kWordStop this stops at a backtick but not at brackets, braces or 0xA0, so "@a[1]" is
// read as a single variable.
constexpr ByteSet kVarStop = MakeSet(" <>:\\?=@!#~+-*/&|^%(),';\t\n\v\f\r`\"", true);
// Alphabets of digit-like runs: NUL is accepted as a member.
constexpr ByteSet kHexDigits = MakeSet("0123456789abcdefABCDEF", true);
constexpr ByteSet kBinDigits = MakeSet("01", true);
constexpr ByteSet kMoneyChars = MakeSet("0123456789.,", true);
constexpr ByteSet kLetters = MakeSet("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", true);

// Folds a-z alone, whatever the locale; bytes from 0x80 up pass unchanged.
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The cast matters where char is signed: a byte such as 0xA0 would otherwise become a negative
// index.
bool IsWhite(char c) { return kWhite[static_cast<unsigned char>(c)]; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of bytes from `set` (or not from `set` when `negate`) starting at `start`.
size_t Run(std::string_view s, size_t start, const ByteSet& set, bool negate = false) {
  // A start at or past the end gives 0, so callers may pass the position just after a prefix
  // unchecked.
  size_t i = start;
  while (i < s.size() && set[static_cast<unsigned char>(s[i])] != negate) ++i;
  return i - start;
}

// Folds the first argument alone; the second must already be in upper case or its letters can
// never match.
bool EqualsNoCase(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != upper[i]) return false;
  }
  return true;
}

// Finds `needle` in s[from..); npos when absent.
size_t Find(std::string_view s, size_t from, std::string_view needle) {
  if (from > s.size()) return std::string_view::npos;
  return s.find(needle, from);
}

// Stores at most kMaxTokenValue bytes plus a terminator, so len may be shorter than the source.
// Scanners must compute the next position from the source length, not from len. The quote marks
// and the count are left as they were; NextToken resets them beforehand.
void Assign(SqlToken* t, char type, size_t pos, std::string_view value) {
  const size_t len = std::min(value.size(), kMaxTokenValue);
  t->type = type;
  t->pos = pos;
  t->len = len;
  std::memcpy(t->val, value.data(), len);
  t->val[len] = '\0';
}

void AssignChar(SqlToken* t, char type, size_t pos, char c) {
  t->type = type;
  t->pos = pos;
  t->len = 1;
  t->val[0] = c;
  t->val[1] = '\0';
}

// The type is tested first: a NOT that the keyword table gives another type is not unary here.
bool IsUnaryOp(const SqlToken& t) {
  if (t.type != 'o') return false;
  const std::string_view v = t.value();
  return v == "+" || v == "-" || v == "!" || v == "~" || v == "!!" || EqualsNoCase(v, "NOT");
}

bool IsArithmeticOp(const SqlToken& t) {
  if (t.type != 'o' || t.len != 1) return false;
  const char c = t.val[0];
  return c == '*' || c == '/' || c == '-' || c == '+' || c == '%';
}

bool TypeIn(char type, std::string_view set) {
  return type != '\0' && set.find(type) != std::string_view::npos;
}

}  // namespace

// Returns the type of the word in any letter case, or 0 when the table lacks it. The length test
// must come before the copy, because the buffer holds just kMaxKeywordLen bytes and has no
// terminator.
char LookupKeyword(std::string_view word) {
  if (word.empty() || word.size() > kMaxKeywordLen) return 0;
  char buf[kMaxKeywordLen];
  for (size_t i = 0; i < word.size(); ++i) buf[i] = Upper(word[i]);
  const std::string_view key(buf, word.size());
  const auto* it =
      std::lower_bound(std::begin(kKeywords), std::end(kKeywords), key,
                       [](const Keyword& k, std::string_view w) { return k.word < w; });
  if (it == std::end(kKeywords) || it->word != key) return 0;
  return it->type;
}

// Upper-cases the fingerprint, so types that differ only in case, such as 't' and 'T', become the
// same here although Fold tells them apart. The table must be sorted and in upper case, and five
// is also the most that Fold lets through.
bool IsListedFingerprint(std::string_view fingerprint) {
  if (fingerprint.empty() || fingerprint.size() > 5) return false;
  char buf[5];
  for (size_t i = 0; i < fingerprint.size(); ++i) buf[i] = Upper(fingerprint[i]);
  return std::binary_search(std::begin(kFingerprints), std::end(kFingerprints),
                            std::string_view(buf, fingerprint.size()));
}

SqlParser::SqlParser(std::string_view input, QuoteContext quote, CommentMode comments)
    : s_(input), quote_(quote), comments_(comments) {}

// Produces the next token, or returns false at the end of input. The token is cleared first, since
// the scanners set only the fields they need.
bool SqlParser::NextToken(SqlToken* out) {
  // An empty input in a quote context would otherwise yield an empty string token on each call,
  // with pos_ stuck at 0.
  if (s_.empty()) return false;
  *out = SqlToken{};
  // Taken for the first token only, as reading a non-empty input moves pos_ past 0. Passing false
  // leaves str_open at '\0', which IsInjection later uses to recognise a string opened outside the
  // input.
  if (pos_ == 0 && quote_ != QuoteContext::kNone) {
    // The value may sit inside a quoted literal: read up to the closing quote as a string.
    pos_ = ScanStringBody(out, 0, quote_ == QuoteContext::kSingle ? '\'' : '"', false);
    ++stat_tokens_;
    return true;
  }
  while (pos_ < s_.size()) {
    pos_ = ParseOne(out);
    // A type still '\0' means bytes were consumed without giving a token, as with white space or
    // "1e"; the loop goes on to the next one.
    if (out->type != '\0') {
      ++stat_tokens_;
      return true;
    }
  }
  return false;
}

// Returns the position after the bytes consumed. Each scanner must return more than pos_, or
// NextToken would not move forward. Requires pos_ to be inside the input.
size_t SqlParser::ParseOne(SqlToken* t) {
  switch (kRules[static_cast<unsigned char>(s_[pos_])]) {
    case Rule::kWhite:
      return ParseWhite(t);
    case Rule::kOp1:
      return ParseOp1(t);
    case Rule::kOp2:
      return ParseOp2(t);
    case Rule::kString:
      return ParseString(t);
    case Rule::kHash:
      return ParseHash(t);
    case Rule::kMoney:
      return ParseMoney(t);
    case Rule::kChar:
      return ParseChar(t);
    case Rule::kDash:
      return ParseDash(t);
    case Rule::kNumber:
      return ParseNumber(t);
    case Rule::kSlash:
      return ParseSlash(t);
    case Rule::kOther:
      return ParseOther(t);
    case Rule::kVar:
      return ParseVar(t);
    case Rule::kBracketWord:
      return ParseBracketWord(t);
    case Rule::kBackslash:
      return ParseBackslash(t);
    case Rule::kTick:
      return ParseTick(t);
    case Rule::kBString:
      return ParseBString(t);
    case Rule::kEString:
      return ParseEString(t);
    case Rule::kNString:
      return ParseNString(t);
    case Rule::kQString:
      return ParseQString(t);
    case Rule::kUString:
      return ParseUString(t);
    case Rule::kXString:
      return ParseXString(t);
    case Rule::kWord:
      return ParseWord(t);
  }
  return pos_ + 1;
}

size_t SqlParser::ParseWhite(SqlToken*) { return pos_ + 1; }

size_t SqlParser::ParseOp1(SqlToken* t) {
  AssignChar(t, 'o', pos_, s_[pos_]);
  return pos_ + 1;
}

// Tries the longest operator first. "<=>" has to be tested before the two-byte lookup, which could
// otherwise take "<=" and leave ">" behind.
size_t SqlParser::ParseOp2(SqlToken* t) {
  const size_t p = pos_, n = s_.size();
  if (p + 1 >= n) {
    AssignChar(t, 'o', p, s_[p]);
    return p + 1;
  }
  if (p + 2 < n && s_.substr(p, 3) == "<=>") {
    Assign(t, 'o', p, s_.substr(p, 3));
    return p + 3;
  }
  // The table chooses the type of a two-byte operator, so it need not be 'o'.
  if (const char type = LookupKeyword(s_.substr(p, 2)); type != '\0') {
    Assign(t, type, p, s_.substr(p, 2));
    return p + 2;
  }
  AssignChar(t, s_[p] == ':' ? ':' : 'o', p, s_[p]);
  return p + 1;
}

// The byte serves as its own type, which is why Fold can compare types with '(' or ','.
size_t SqlParser::ParseChar(SqlToken* t) {
  AssignChar(t, s_[pos_], pos_, s_[pos_]);
  return pos_ + 1;
}

size_t SqlParser::ParseOther(SqlToken* t) {
  AssignChar(t, '?', pos_, s_[pos_]);
  return pos_ + 1;
}

size_t SqlParser::ParseString(SqlToken* t) { return ScanStringBody(t, pos_ + 1, s_[pos_], true); }

// Reads a string body from start and returns the position after the closing delimiter. The value
// leaves out the quotes but keeps escapes as written. Without a closing delimiter the rest of the
// input becomes the value, and str_close stays '\0' to record that.
size_t SqlParser::ScanStringBody(SqlToken* t, size_t start, char delim, bool has_open) {
  const size_t n = s_.size();
  t->str_open = has_open ? delim : '\0';
  size_t from = start;
  while (true) {
    // An opening quote as the last byte gives start == n; the search fails and the result is an
    // empty, unclosed string.
    const size_t i = from <= n ? s_.find(delim, from) : std::string_view::npos;
    if (i == std::string_view::npos) {
      Assign(t, 's', start, s_.substr(start));
      t->str_close = '\0';
      return n;
    }
    // An odd run of backslashes escapes the delimiter and an even one does not: a\' goes on, a\\'
    // ends. Stopping at start keeps bytes before the body out of the count and the index from
    // going below zero.
    size_t slashes = 0;
    while (i - slashes > start && s_[i - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 1) {
      from = i + 1;
      continue;
    }
    // A doubled delimiter stands for the character itself, so both are stepped over: it''s' has
    // the body it''s.
    if (i + 1 < n && s_[i + 1] == delim) {
      from = i + 2;
      continue;
    }
    Assign(t, 's', start, s_.substr(start, i - start));
    t->str_close = delim;
    return i + 1;
  }
}

size_t SqlParser::ParseHash(SqlToken* t) {
  // A count above zero tells DetectSQLi that the input holds a '#', which MySQL mode would read as
  // a comment.
  ++stat_hash_;
  if (comments_ == CommentMode::kMysql) {
    ++stat_hash_;
    return ParseEolComment(t);
  }
  AssignChar(t, 'o', pos_, '#');
  return pos_ + 1;
}

// The line feed is consumed but kept out of the value; a carriage return alone does not end the
// comment.
size_t SqlParser::ParseEolComment(SqlToken* t) {
  const size_t lf = s_.find('\n', pos_);
  if (lf == std::string_view::npos) {
    Assign(t, 'c', pos_, s_.substr(pos_));
    return s_.size();
  }
  Assign(t, 'c', pos_, s_.substr(pos_, lf - pos_));
  return lf + 1;
}

// "--" followed by white space or the end of input is a comment in both modes. In "--1" the modes
// part: ANSI sees a comment, MySQL sees two minus signs and a number. stat_ddx_ counts that case
// so that DetectSQLi knows a second run is worthwhile.
size_t SqlParser::ParseDash(SqlToken* t) {
  const size_t p = pos_, n = s_.size();
  const bool dashdash = p + 1 < n && s_[p + 1] == '-';
  if (dashdash && p + 2 < n && IsWhite(s_[p + 2])) return ParseEolComment(t);
  if (dashdash && p + 2 == n) return ParseEolComment(t);
  if (dashdash && comments_ == CommentMode::kAnsi) {
    ++stat_ddx_;
    return ParseEolComment(t);
  }
  AssignChar(t, 'o', p, '-');
  return p + 1;
}

size_t SqlParser::ParseSlash(SqlToken* t) {
  const size_t p = pos_, n = s_.size();
  if (p + 1 == n || s_[p + 1] != '*') {
    AssignChar(t, 'o', p, '/');
    return p + 1;
  }
  const size_t e = Find(s_, p + 2, "*/");
  const size_t end = e == std::string_view::npos ? n : e + 2;
  char type = 'c';
  if (e != std::string_view::npos) {
    // A nested opener inside the comment; its '*' may be the terminator's.
    for (size_t i = p + 2; i + 1 <= e; ++i) {
      if (s_[i] == '/' && s_[i + 1] == '*') {
        // Type 'X' is not dropped as a comment by ReadFoldToken. If it is still present after
        // folding, Fingerprint reduces the whole result to "X".
        type = 'X';
        break;
      }
    }
  }
  if (p + 2 < n && s_[p + 2] == '!') type = 'X';  // MySQL conditional comment
  Assign(t, type, p, s_.substr(p, end - p));
  return end;
}

// \N is how MySQL writes NULL, so it counts as a literal; the N must be a capital. Any other
// backslash gets a type of its own, which Fold resolves with the token after it.
size_t SqlParser::ParseBackslash(SqlToken* t) {
  const size_t p = pos_;
  if (p + 1 < s_.size() && s_[p + 1] == 'N') {
    Assign(t, '1', p, s_.substr(p, 2));
    return p + 2;
  }
  AssignChar(t, '\\', p, '\\');
  return p + 1;
}

size_t SqlParser::ParseNumber(SqlToken* t) {
  const size_t n = s_.size();
  size_t p = pos_;
  if (s_[p] == '0' && p + 1 < n && (Upper(s_[p + 1]) == 'X' || Upper(s_[p + 1]) == 'B')) {
    // "0x1F" has a run of 2 and returns p + 4. With no digits, a bare "0x" is typed as a name.
    const size_t k = Run(s_, p + 2, Upper(s_[p + 1]) == 'X' ? kHexDigits : kBinDigits);
    if (k == 0) {
      Assign(t, 'n', p, s_.substr(p, 2));
    } else {
      Assign(t, '1', p, s_.substr(p, 2 + k));
    }
    return p + 2 + k;
  }
  const size_t start = p;
  while (p < n && IsDigit(s_[p])) ++p;
  if (p < n && s_[p] == '.') {
    ++p;
    while (p < n && IsDigit(s_[p])) ++p;
    // One byte consumed means a lone dot, a separator between names; ".5" and "5." both took two
    // bytes and go on as numbers.
    if (p - start == 1) {
      AssignChar(t, '.', start, '.');
      return p;
    }
  }
  bool has_e = false, has_exp_digits = false;
  if (p < n && Upper(s_[p]) == 'E') {
    has_e = true;
    ++p;
    if (p < n && (s_[p] == '+' || s_[p] == '-')) ++p;
    const size_t digits = p;
    while (p < n && IsDigit(s_[p])) ++p;
    has_exp_digits = p > digits;
  }
  // A trailing D or F belongs to the number only before white space, ';', the end or a U.
  // "1fUNION" gives "1f" and then UNION, while in "1from" the f starts the next word.
  if (p < n && (Upper(s_[p]) == 'D' || Upper(s_[p]) == 'F')) {
    if (p + 1 == n || IsWhite(s_[p + 1]) || s_[p + 1] == ';' || Upper(s_[p + 1]) == 'U') ++p;
  }
  // MySQL ignores a number with an exponent marker but no exponent digits: skip it.
  if (has_e && !has_exp_digits) return p;
  Assign(t, '1', start, s_.substr(start, p - start));
  return p;
}

// Reads up to a stop byte and starts from type 'n'. A dot or backtick splits the word only when
// the part before it is a keyword with a type other than 'n'. If SELECT is listed, "SELECT.1"
// gives SELECT and returns p + 6, so ".1" is read next, whereas "db.tab" stays whole if db is not
// a keyword.
size_t SqlParser::ParseWord(SqlToken* t) {
  const size_t p = pos_;
  const size_t len = Run(s_, p, kWordStop, /*negate=*/true);
  Assign(t, 'n', p, s_.substr(p, len));
  for (size_t i = 0; i < t->len; ++i) {
    if (t->val[i] == '.' || t->val[i] == '`') {
      const char type = LookupKeyword(std::string_view(t->val, i));
      if (type != '\0' && type != 'n') {
        t->type = type;
        t->len = i;
        t->val[i] = '\0';
        return p + i;
      }
    }
  }
  // A longer word was cut when stored, and its first bytes might match a keyword that the input
  // does not contain.
  if (len <= kMaxTokenValue) {
    if (const char type = LookupKeyword(t->value()); type != '\0') t->type = type;
  }
  return p + len;
}

// The body is scanned like a string, then retyped. Only a function name keeps its keyword type, so
// a quoted `select` is a plain name. str_open keeps the backtick for the later check in
// Fingerprint.
size_t SqlParser::ParseTick(SqlToken* t) {
  const size_t end = ScanStringBody(t, pos_ + 1, '`', true);
  t->type = LookupKeyword(t->value()) == 'f' ? 'f' : 'n';
  return end;
}

// The name may be empty: a bare "@" gives a 'v' token of length 0. The stored position is that of
// the name, not of the '@', and count keeps whether there were one or two.
size_t SqlParser::ParseVar(SqlToken* t) {
  const size_t p = pos_, n = s_.size();
  size_t j = p + 1;
  uint8_t count = 1;
  if (j < n && s_[j] == '@') {
    ++j;
    count = 2;
  }
  size_t end;
  if (j < n && s_[j] == '`') {
    // ParseTick starts from pos_, so it has to be moved to the backtick first; NextToken then
    // overwrites pos_ with the returned end.
    pos_ = j;
    end = ParseTick(t);
    t->type = 'v';
  } else if (j < n && (s_[j] == '\'' || s_[j] == '"')) {
    end = ScanStringBody(t, j + 1, s_[j], true);
    t->type = 'v';
  } else {
    const size_t len = Run(s_, j, kVarStop, /*negate=*/true);
    Assign(t, 'v', j, s_.substr(j, len));
    end = j + len;
  }
  t->count = count;
  return end;
}

// Handles a dollar sign as money, as the start of a PostgreSQL dollar-quoted string, or failing
// both as a one-byte name. "$1,000.50" has a run of 8 after the sign and becomes one number token.
size_t SqlParser::ParseMoney(SqlToken* t) {
  const size_t p = pos_, n = s_.size();
  if (p + 1 == n) {
    AssignChar(t, 'n', p, '$');
    return n;
  }
  const size_t k = Run(s_, p + 1, kMoneyChars);
  if (k == 0) {
    if (s_[p + 1] == '$') {
      // PostgreSQL $$...$$ string.
      const size_t e = Find(s_, p + 2, "$$");
      if (e == std::string_view::npos) {
        Assign(t, 's', p + 2, s_.substr(p + 2));
        t->str_open = '$';
        t->str_close = '\0';
        return n;
      }
      Assign(t, 's', p + 2, s_.substr(p + 2, e - (p + 2)));
      t->str_open = t->str_close = '$';
      return e + 2;
    }
    // PostgreSQL $tag$...$tag$ string.
    const size_t tl = Run(s_, p + 1, kLetters);
    // Without a second dollar there is no tag, so only the '$' is consumed and the letters are
    // read again as a word.
    if (tl == 0 || p + tl + 1 == n || s_[p + tl + 1] != '$') {
      AssignChar(t, 'n', p, '$');
      return p + 1;
    }
    // The tag includes both dollars. In "$ab$x$ab$" tl is 2, the body starts at 4, the closing tag
    // is found at 5, and the return value is 5 + 2 + 2 = 9.
    const std::string_view tag = s_.substr(p, tl + 2);
    const size_t body = p + tl + 2;
    const size_t e = Find(s_, body, tag);
    if (e == std::string_view::npos) {
      Assign(t, 's', body, s_.substr(body));
      t->str_open = '$';
      t->str_close = '\0';
      return n;
    }
    Assign(t, 's', body, s_.substr(body, e - body));
    t->str_open = t->str_close = '$';
    return e + tl + 2;
  }
  if (k == 1 && s_[p + 1] == '.') return ParseWord(t);
  Assign(t, '1', p, s_.substr(p, 1 + k));
  return p + 1 + k;
}

// The value keeps its brackets, and the first ']' ends the name. Without one the rest of the input
// is the name.
size_t SqlParser::ParseBracketWord(SqlToken* t) {
  const size_t p = pos_;
  const size_t e = s_.find(']', p);
  if (e == std::string_view::npos) {
    Assign(t, 'n', p, s_.substr(p));
    return s_.size();
  }
  Assign(t, 'n', p, s_.substr(p, e + 1 - p));
  return e + 1;
}

// At least one byte must follow the quote. For E' at the very end, ParseWord takes the E and the
// quote is read as its own string.
size_t SqlParser::ParseEString(SqlToken* t) {
  const size_t p = pos_;
  if (p + 2 >= s_.size() || s_[p + 1] != '\'') return ParseWord(t);
  return ScanStringBody(t, p + 2, '\'', true);
}

size_t SqlParser::ParseNString(SqlToken* t) {
  const size_t p = pos_;
  if (p + 2 < s_.size() && s_[p + 1] == '\'') return ScanStringBody(t, p + 2, '\'', true);
  return ParseQStringCore(t, 1);
}

size_t SqlParser::ParseQString(SqlToken* t) { return ParseQStringCore(t, 0); }

// Reads Oracle's q'[...]' form; offset is 1 when an N stands in front. Quotes inside the body need
// no escape: q'[it's]' has the body it's, since only the closing delimiter together with a quote
// ends it.
size_t SqlParser::ParseQStringCore(SqlToken* t, size_t offset) {
  const size_t n = s_.size();
  const size_t j = pos_ + offset;
  if (j >= n || Upper(s_[j]) != 'Q' || j + 2 >= n || s_[j + 1] != '\'') return ParseWord(t);
  const char c = s_[j + 2];
  // Refuses control bytes and the space as delimiters, and also bytes from 0x80 up, which are
  // negative as signed char.
  if (static_cast<signed char>(c) < 33) return ParseWord(t);
  char close = c;
  switch (c) {
    case '(':
      close = ')';
      break;
    case '[':
      close = ']';
      break;
    case '{':
      close = '}';
      break;
    case '<':
      close = '>';
      break;
    default:
      break;
  }
  const char pair[2] = {close, '\''};
  const size_t e = Find(s_, j + 3, std::string_view(pair, 2));
  if (e == std::string_view::npos) {
    Assign(t, 's', j + 3, s_.substr(j + 3));
    t->str_open = 'q';
    t->str_close = '\0';
    return n;
  }
  Assign(t, 's', j + 3, s_.substr(j + 3, e - (j + 3)));
  t->str_open = t->str_close = 'q';
  return e + 2;
}

size_t SqlParser::ParseUString(SqlToken* t) {
  const size_t p = pos_;
  if (p + 2 < s_.size() && s_[p + 1] == '&' && s_[p + 2] == '\'') {
    const size_t end = ScanStringBody(t, p + 3, '\'', true);
    // The mark 'u' differs from a plain quote, so the quote comparison in IsInjection does not
    // pair this literal with a '...' string. An unclosed literal keeps '\0'.
    t->str_open = 'u';
    if (t->str_close == '\'') t->str_close = 'u';
    return end;
  }
  return ParseWord(t);
}

size_t SqlParser::ParseXString(SqlToken* t) { return ParseBinHexString(t, true); }
size_t SqlParser::ParseBString(SqlToken* t) { return ParseBinHexString(t, false); }

// Stores the whole literal, prefix and quotes included, as a number: x'1F' has k = 2 and length 5.
// A wrong digit or missing end quote makes the prefix a word, so b'12' becomes the word b and then
// a string.
size_t SqlParser::ParseBinHexString(SqlToken* t, bool hex) {
  const size_t p = pos_, n = s_.size();
  if (p + 2 >= n || s_[p + 1] != '\'') return ParseWord(t);
  const size_t k = Run(s_, p + 2, hex ? kHexDigits : kBinDigits);
  if (p + 2 + k >= n || s_[p + 2 + k] != '\'') return ParseWord(t);
  Assign(t, '1', p, s_.substr(p, k + 3));
  return p + k + 3;
}

// ---------------------------------------------------------------------------------------------
// Folding

namespace {

// Names that Fold turns into functions when '(' follows. They must be in upper case for
// EqualsNoCase.
constexpr std::string_view kFunctionLikeWords[] = {
    "USER_ID",        "USER_NAME",    "DATABASE",     "PASSWORD",          "USER",
    "CURRENT_USER",   "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME",
    "LOCALTIMESTAMP",
};

// Merges two adjacent words into a keyword phrase ("UNION" + "ALL") when the table knows it.
bool MergeWords(SqlToken* a, const SqlToken& b) {
  // The second set also admits '&', so a logical word can end a phrase but not begin one. On
  // failure neither token changes; on success the phrase is in the first token and the caller must
  // drop the other.
  if (!TypeIn(a->type, "knoUfETt") || !TypeIn(b.type, "knoUfETt&")) return false;
  const size_t len = a->len + 1 + b.len;
  if (len > kMaxTokenValue) return false;
  char buf[kMaxTokenValue + 1];
  std::memcpy(buf, a->val, a->len);
  buf[a->len] = ' ';
  std::memcpy(buf + a->len + 1, b.val, b.len);
  const char type = LookupKeyword(std::string_view(buf, len));
  if (type == '\0') return false;
  a->type = type;
  a->len = len;
  std::memcpy(a->val, buf, len);
  a->val[len] = '\0';
  return true;
}

}  // namespace

// Reads a token into the next fold slot; the caller keeps fold_pos_ at 5 or less. A comment does
// not advance fold_pos_, so its slot is reused and it vanishes from between tokens. It is
// remembered only until another token arrives, so last_comment_ survives only at the end of what
// was read.
bool SqlParser::ReadFoldToken() {
  SqlToken* t = &fold_[fold_pos_];
  if (!NextToken(t)) {
    more_ = false;
    return false;
  }
  if (t->type == 'c') {
    last_comment_ = *t;
  } else {
    last_comment_.type = '\0';
    ++fold_pos_;
  }
  return true;
}

// Shrinks the token stream in place and returns the number of tokens left, 0 to 6 on the early
// exit for '{' and at most 5 otherwise. The tokens before left are settled, and the rules look at
// two or three tokens from there. Lowering pos drops tokens from the end, and ReadFoldToken
// refills those slots. A rule that could enable an earlier match sets left back.
int SqlParser::Fold() {
  // Leading comments, parentheses, types and unary operators carry no signal.
  while (true) {
    if (!NextToken(&fold_[0])) return fold_len_ = 0;
    const SqlToken& t = fold_[0];
    if (!(t.type == 'c' || t.type == '(' || t.type == 't' || IsUnaryOp(t))) break;
  }
  // A reference to the member, not a copy, because ReadFoldToken advances the same counter.
  int& pos = fold_pos_;
  pos = 1;
  int left = 0;
  more_ = true;
  last_comment_.type = '\0';
  SqlToken* const T = fold_;

  while (true) {
    // Five tokens such as 1 + ( 1 ) collapse to the first one, making room for more input. If a
    // sixth was already read, it must be moved to slot 1 or it would be lost.
    if (pos >= 5) {
      const char a = T[0].type, b = T[1].type, c = T[2].type, d = T[3].type, e = T[4].type;
      const bool shortcut =
          (a == '1' && (b == 'o' || b == ',') && c == '(' && d == '1' && e == ')') ||
          (a == 'n' && b == 'o' && c == '(' && (d == 'n' || d == '1') && e == ')') ||
          (a == '1' && b == ')' && c == ',' && d == '(' && e == '1') ||
          (a == 'n' && b == ')' && c == 'o' && d == '(' && e == 'n');
      if (shortcut) {
        if (pos > 5) {
          T[1] = T[5];
          pos = 2;
        } else {
          pos = 1;
        }
        left = 0;
      }
    }
    // Either the input is used up or five tokens are settled; no later token could enter the
    // fingerprint.
    if (!more_ || left >= 5) {
      left = pos;
      break;
    }
    while (more_ && pos <= 5 && pos - left < 2) ReadFoldToken();
    // Too few tokens remain for a pair. Setting left to pos makes the check at the top end the
    // loop.
    if (pos - left < 2) {
      left = pos;
      continue;
    }

    // Two-token rules.
    SqlToken& A = T[left];
    SqlToken& B = T[left + 1];
    if (A.type == 's' && B.type == 's') {
      --pos;
      continue;
    } else if (A.type == ';' && B.type == ';') {
      --pos;
      continue;
    } else if ((A.type == 'o' || A.type == '&') && (IsUnaryOp(B) || B.type == 't')) {
      --pos;
      left = 0;
      continue;
    } else if (A.type == '(' && IsUnaryOp(B)) {
      --pos;
      if (left > 0) --left;
      continue;
    } else if (MergeWords(&A, B)) {
      --pos;
      if (left > 0) --left;
      continue;
    } else if (A.type == ';' && B.type == 'f' && B.len >= 2 && Upper(B.val[0]) == 'I' &&
               Upper(B.val[1]) == 'F') {
      // Retyped in place and tested again as a pair; pos stays, since nothing was dropped.
      B.type = 'T';
      continue;
    } else if ((A.type == 'n' || A.type == 'v') && B.type == '(' &&
               std::any_of(std::begin(kFunctionLikeWords), std::end(kFunctionLikeWords),
                           [&](std::string_view w) { return EqualsNoCase(A.value(), w); })) {
      A.type = 'f';
      continue;
    } else if (A.type == 'k' &&
               (EqualsNoCase(A.value(), "IN") || EqualsNoCase(A.value(), "NOT IN"))) {
      // Both outcomes replace the type 'k', so the repeated test cannot choose this rule again.
      A.type = B.type == '(' ? 'o' : 'n';
      continue;
    } else if (A.type == 'o' &&
               (EqualsNoCase(A.value(), "LIKE") || EqualsNoCase(A.value(), "NOT LIKE"))) {
      // LIKE( is a function call unless it follows an operand ("x LIKE (...)").
      const bool after_operand = left > 0 && TypeIn(T[left - 1].type, "1snv)");
      // There is no continue here, so the three-token rules still see the pair with its new type.
      if (B.type == '(' && !after_operand) A.type = 'f';
    } else if (A.type == 't' && TypeIn(B.type, "n1t(fvs")) {
      // The type word goes and its successor takes its place, so the copy must precede the lower
      // pos.
      A = B;
      --pos;
      left = 0;
      continue;
    } else if (A.type == 'A' && B.type == 'n') {
      if (std::memchr(B.val, '_', std::strlen(B.val)) != nullptr) {
        B.type = 't';
        left = 0;
      }
    } else if (A.type == '\\') {
      // Before an arithmetic operator a backslash stands for an operand; otherwise it is removed.
      if (IsArithmeticOp(B)) {
        A.type = '1';
      } else {
        A = B;
        --pos;
      }
      left = 0;
      continue;
    } else if (A.type == '(' && B.type == '(') {
      --pos;
      left = 0;
      continue;
    } else if (A.type == ')' && B.type == ')') {
      --pos;
      left = 0;
      continue;
    } else if (A.type == '{' && B.type == 'n') {
      if (B.len == 0) {
        // An empty name, as from "{``", ends folding at once, and the 'X' makes Fingerprint report
        // "X".
        B.type = 'X';
        return fold_len_ = left + 2;
      }
      pos -= 2;
      left = 0;
      continue;
    } else if (B.type == '}') {
      --pos;
      left = 0;
      continue;
    }

    while (more_ && pos <= 5 && pos - left < 3) ReadFoldToken();
    if (pos - left < 3) {
      left = pos;
      continue;
    }

    // Three-token rules.
    SqlToken& a = T[left];
    SqlToken& b = T[left + 1];
    SqlToken& c = T[left + 2];
    if (a.type == '1' && b.type == 'o' && c.type == '1') {
      // The result of a calculation counts as one number. "1+2+3" first drops "+2", then "+3", and
      // leaves a single '1'.
      pos -= 2;
      left = 0;
      continue;
    } else if (a.type == 'o' && b.type != '(' && c.type == 'o') {
      pos -= 2;
      left = 0;
      continue;
    } else if (a.type == '&' && c.type == '&') {
      pos -= 2;
      left = 0;
      continue;
    } else if (a.type == 'v' && b.type == 'o' && TypeIn(c.type, "v1n")) {
      pos -= 2;
      left = 0;
      continue;
    } else if ((a.type == 'n' || a.type == '1') && b.type == 'o' &&
               (c.type == '1' || c.type == 'n')) {
      pos -= 2;
      left = 0;
      continue;
    } else if (TypeIn(a.type, "n1vs") && b.type == 'o' && b.value() == "::" && c.type == 't') {
      // A PostgreSQL cast adds nothing to the shape: "1::int" becomes '1' if int is listed as a
      // type.
      pos -= 2;
      left = 0;
      continue;
    } else if (TypeIn(a.type, "n1sv") && b.type == ',' && TypeIn(c.type, "1nsv")) {
      // A list shrinks to its first item, so "1,2,3" and "1,2" both end as '1'.
      pos -= 2;
      left = 0;
      continue;
    } else if (TypeIn(a.type, "EB,") && IsUnaryOp(b) && c.type == '(') {
      // The sign is overwritten by the parenthesis after it, so "-(" and "(" leave the same
      // tokens.
      b = c;
      --pos;
      left = 0;
      continue;
    } else if (TypeIn(a.type, "kEB") && IsUnaryOp(b) && TypeIn(c.type, "1nvsf")) {
      b = c;
      --pos;
      left = 0;
      continue;
    } else if (a.type == ',' && IsUnaryOp(b) && TypeIn(c.type, "1nvs")) {
      b = c;
      left = 0;
      pos -= 3;  // backs up so that "1,-1" folds to "1"
      continue;
    } else if (a.type == ',' && IsUnaryOp(b) && c.type == 'f') {
      b = c;
      --pos;
      left = 0;
      continue;
    } else if (a.type == 'n' && b.type == '.' && c.type == 'n') {
      // Reached by names quoted apart, as in `a`.`b`; an unquoted a.b is normally one word
      // already.
      pos -= 2;
      left = 0;
      continue;
    } else if (a.type == 'E' && b.type == '.' && c.type == 'n') {
      b = c;
      --pos;
      left = 0;
      continue;
    } else if (a.type == 'f' && b.type == '(' && c.type != ')') {
      // USER with an argument goes back to being a name, while USER() stays a function.
      if (EqualsNoCase(a.value(), "USER")) a.type = 'n';
    }
    // No rule changed the list, so the window moves on by one token.
    ++left;
  }

  // A comment that ends the input takes part if there is room: "1 -- " gives "1c".
  if (left < 5 && last_comment_.type == 'c') {
    T[left] = last_comment_;
    ++left;
  }
  // Three-token reads can bring pos to 6, one more than a fingerprint may hold.
  if (left > 5) left = 5;
  return fold_len_ = left;
}

// Folds the input and joins the types of the remaining tokens. Folding consumes the input, so this
// is to be called once per parser. With no tokens left the result is empty, and
// IsListedFingerprint refuses that.
std::string_view SqlParser::Fingerprint() {
  const int k = Fold();
  if (k > 2) {
    SqlToken& last = fold_[k - 1];
    // Matches a lone backtick at the end of the input, an empty name that was never closed; it is
    // counted as a comment.
    if (last.type == 'n' && last.str_open == '`' && last.len == 0 && last.str_close == '\0') {
      last.type = 'c';
    }
  }
  bool evil = false;
  for (int i = 0; i < k; ++i) {
    fingerprint_[i] = fold_[i].type;
    evil |= fold_[i].type == 'X';
  }
  fingerprint_len_ = static_cast<size_t>(k);
  if (evil) {
    // A single 'X' replaces everything, and fold_[0] is rewritten too so that tokens and
    // fingerprint still agree.
    fingerprint_[0] = 'X';
    fingerprint_len_ = 1;
    fold_[0] = SqlToken{};
    AssignChar(&fold_[0], 'X', 0, 'X');
  }
  fingerprint_[fingerprint_len_] = '\0';
  return {fingerprint_, fingerprint_len_};
}

// Needs Fingerprint to have run. A listed fingerprint counts as an injection unless one of the
// checks on short fingerprints, which ordinary text often produces, rules it out.
bool SqlParser::IsInjection() const {
  // Lies outside the range of a signed char, so it cannot be confused with a byte of the input.
  constexpr int kPastEnd = 1000;
  const std::string_view f(fingerprint_, fingerprint_len_);
  if (!IsListedFingerprint(f)) return false;
  const size_t L = f.size();
  const SqlToken* T = fold_;
  if (L > 1 && f.back() == 'c' && s_.find("sp_password") != std::string_view::npos) return true;
  if (L == 2) {
    // With exactly two raw tokens nothing was folded away, as in a number followed by UNION; more
    // tokens mean the input had more structure.
    if (f[1] == 'U') return stat_tokens_ != 2;
    if (T[1].val[0] == '#') return false;
    if (T[0].type == 'n' && T[1].type == 'c' && T[1].val[0] != '/') return false;
    if (T[0].type == '1' && T[1].type == 'c' && T[1].val[0] == '/') return true;
    if (T[0].type == '1' && T[1].type == 'c') {
      // More than two raw tokens means something was folded into the number, as in "1+1 --".
      if (stat_tokens_ > 2) return true;
      // Deliberately the byte at the number's length from the start of the input.
      const size_t m = T[0].len;
      const auto at = [&](size_t i) -> int {
        return i < s_.size() ? static_cast<signed char>(s_[i]) : kPastEnd;
      };
      const int x = at(m);
      // For "1 -- x" m is 1 and the byte there is a space, so the answer is true. Bytes from 0x80
      // up are negative and pass this test as well.
      if (x != kPastEnd && x <= 32) return true;
      if (x == '/' && at(m + 1) == '*') return true;
      if (x == '-' && at(m + 1) == '-') return true;
      return false;
    }
    if (T[1].len > 2 && T[1].val[0] == '-') return false;
    return true;
  }
  if (L == 3) {
    if (f == "sos" || f == "s&s") {
      // True when the input closes a quote opened before it and leaves another open at its end. In
      // a single-quote context a' = 'b fits: the first string has no opening quote, the last no
      // closing one, and the inner two are alike.
      return T[0].str_open == '\0' && T[2].str_close == '\0' && T[0].str_close == T[2].str_open;
    }
    if (f == "s&n" || f == "n&1" || f == "1&1" || f == "1&v" || f == "1&s") {
      // Three raw tokens, as in a plain "1 & 1", are too little to go on; if folding removed some,
      // the answer falls through to true.
      if (stat_tokens_ == 3) return false;
    } else if (T[1].type == 'k') {
      // INTO must be followed by more within the same token, as in a phrase like INTO OUTFILE;
      // other keywords in the middle are ruled out.
      return T[1].len >= 5 && EqualsNoCase(std::string_view(T[1].val, 4), "INTO");
    }
  }
  return true;
}

// Returns true at the first reading that counts as an injection and stores its fingerprint;
// otherwise the string, if given, is left empty.
bool DetectSQLi(std::string_view input, std::string* fingerprint) {
  if (fingerprint != nullptr) fingerprint->clear();
  if (input.empty()) return false;

  const auto run = [&](QuoteContext q, CommentMode c, bool* rerun_mysql) {
    // Each reading needs its own parser, because position, counters and folded tokens belong to a
    // single pass.
    SqlParser parser(input, q, c);
    parser.Fingerprint();
    if (parser.IsInjection()) {
      if (fingerprint != nullptr) fingerprint->assign(parser.fingerprint_view());
      return true;
    }
    // MySQL mode reads the input differently only if the ANSI pass met a '#' or a "--" without
    // white space after it; otherwise a second pass would repeat the first.
    if (rerun_mysql != nullptr) *rerun_mysql = parser.stat_ddx() > 0 || parser.stat_hash() > 0;
    return false;
  };

  bool rerun = false;
  if (run(QuoteContext::kNone, CommentMode::kAnsi, &rerun)) return true;
  if (rerun && run(QuoteContext::kNone, CommentMode::kMysql, nullptr)) return true;
  // Without a quote in the input nothing could close the surrounding literal, and the whole input
  // would be one string.
  if (input.find('\'') != std::string_view::npos) {
    rerun = false;
    if (run(QuoteContext::kSingle, CommentMode::kAnsi, &rerun)) return true;
    if (rerun && run(QuoteContext::kSingle, CommentMode::kMysql, nullptr)) return true;
  }
  // Double quotes enclose strings in MySQL by default but identifiers in standard SQL, so this
  // context is tried in MySQL mode alone.
  if (input.find('"') != std::string_view::npos &&
      run(QuoteContext::kDouble, CommentMode::kMysql, nullptr)) {
    return true;
  }
  return false;
}

}  // namespace tessark::libinjection
