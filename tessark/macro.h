#pragma once

// Texts with "%{VARIABLE.key}" references (msg, logdata, setvar, ...), compiled once when a rule
// is built and expanded against a transaction.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tessark/types.h"

namespace tessark {

class TransactionState;

class Macro {
 public:
  // "empty data" for an empty text; the compile errors otherwise.
  static vigil::Result<std::shared_ptr<const Macro>> New(std::string_view text);

  // The text with every reference replaced by the variable's current value; a missing value
  // falls back to the reference as written (without "%{" and "}").
  std::string Expand(TransactionState& tx) const;
  // Expand into a caller's buffer (replacing its text), which keeps its storage between calls.
  void ExpandTo(TransactionState& tx, std::string& out) const;
  // The text the macro was compiled from.
  const std::string& String() const { return original_; }
  // Whether it names no variable: every expansion is the text itself.
  bool IsLiteral() const;

 private:
  struct Token {
    std::string text;
    RuleVariable variable = RuleVariable::kUnknown;
    std::string key;
    // The key as maps look it up, and its hash.
    std::string lookup;
    size_t lookup_hash = 0;
  };
  void ExpandToken(const Token& t, TransactionState& tx, std::string& out) const;
  std::string original_;
  std::vector<Token> tokens_;
};

}  // namespace tessark
