#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// SQL-injection detection by tokenizing the value as SQL, folding the tokens into a short
// fingerprint and testing it against a list of fingerprints of known attacks. The behaviour follows
// libinjection 4.0.3 byte for byte.
namespace tessark::libinjection {

// Reports whether `input` looks like an SQL injection. On a hit, `fingerprint` (when given)
// receives the fingerprint of the deciding parse (1 to 5 token-type characters, such as "s&1c");
// otherwise it is cleared. Allocation-free apart from the fingerprint copy, which fits a short
// string.
bool DetectSQLi(std::string_view input, std::string* fingerprint = nullptr);

// The pieces below are exposed for tests and diagnostics.

// Token values are cut to this many bytes; later rules see the cut length.
inline constexpr size_t kMaxTokenValue = 31;

struct SqlToken {
  char type = 0;       // token type character; 0 means "no token"
  char str_open = 0;   // opening quote of a string (0 when assumed), or 'q', 'u', '$'
  char str_close = 0;  // closing quote of a string, 0 when it ran to the end of input
  uint8_t count = 0;   // number of '@' of a variable
  size_t pos = 0;      // offset in the input
  size_t len = 0;      // stored length, at most kMaxTokenValue
  char val[kMaxTokenValue + 1] = {};

  std::string_view value() const { return {val, len}; }
};

enum class QuoteContext : uint8_t { kNone, kSingle, kDouble };
enum class CommentMode : uint8_t { kAnsi, kMysql };

// Parses one input in one context: raw tokens, the folded token list, and the fingerprint.
class SqlParser {
 public:
  SqlParser(std::string_view input, QuoteContext quote, CommentMode comments);

  // Produces the next raw token; false at the end of input.
  bool NextToken(SqlToken* out);

  // Folds the token stream (reading the tokenizer as needed) and returns the number of folded
  // tokens, available through folded(). Call once, on a fresh parser.
  int Fold();

  // Folds and returns the fingerprint of this context (valid while the parser lives).
  std::string_view Fingerprint();

  // Whether the fingerprint computed by Fingerprint() is listed and survives the false-positive
  // filter, i.e. this context reports an injection.
  bool IsInjection() const;

  std::string_view fingerprint_view() const { return {fingerprint_, fingerprint_len_}; }
  const SqlToken& folded(int i) const { return fold_[i]; }
  int stat_tokens() const { return stat_tokens_; }
  int stat_ddx() const { return stat_ddx_; }
  int stat_hash() const { return stat_hash_; }

 private:
  size_t ParseOne(SqlToken* t);  // applies the rule for the byte at pos_; returns the new position
  size_t ParseWhite(SqlToken* t);
  size_t ParseOp1(SqlToken* t);
  size_t ParseOp2(SqlToken* t);
  size_t ParseChar(SqlToken* t);
  size_t ParseOther(SqlToken* t);
  size_t ParseString(SqlToken* t);
  size_t ParseHash(SqlToken* t);
  size_t ParseEolComment(SqlToken* t);
  size_t ParseDash(SqlToken* t);
  size_t ParseSlash(SqlToken* t);
  size_t ParseBackslash(SqlToken* t);
  size_t ParseNumber(SqlToken* t);
  size_t ParseWord(SqlToken* t);
  size_t ParseTick(SqlToken* t);
  size_t ParseVar(SqlToken* t);
  size_t ParseMoney(SqlToken* t);
  size_t ParseBracketWord(SqlToken* t);
  size_t ParseEString(SqlToken* t);
  size_t ParseNString(SqlToken* t);
  size_t ParseQString(SqlToken* t);
  size_t ParseQStringCore(SqlToken* t, size_t offset);
  size_t ParseUString(SqlToken* t);
  size_t ParseXString(SqlToken* t);
  size_t ParseBString(SqlToken* t);
  size_t ParseBinHexString(SqlToken* t, bool hex);
  size_t ScanStringBody(SqlToken* t, size_t start, char delim, bool has_open);

  bool ReadFoldToken();  // reads one token into fold_[pos_fold_] per the folding rules

  std::string_view s_;
  QuoteContext quote_;
  CommentMode comments_;
  size_t pos_ = 0;
  int stat_tokens_ = 0;
  int stat_ddx_ = 0;
  int stat_hash_ = 0;

  // Folding buffer.
  SqlToken fold_[8];
  int fold_len_ = 0;
  SqlToken last_comment_;
  int fold_pos_ = 0;
  bool more_ = true;

  char fingerprint_[8] = {};
  size_t fingerprint_len_ = 0;
};

// Whether `fingerprint` is in the list of known injection fingerprints (ASCII case-insensitive).
bool IsListedFingerprint(std::string_view fingerprint);

// Looks a word up in the SQL keyword table (ASCII case-insensitive); returns its token type or 0.
char LookupKeyword(std::string_view word);

}  // namespace tessark::libinjection
