/*
 * Compiles a text into a list of literal and variable tokens, then builds the expanded string by
 * walking that list for a transaction. New does the parsing and reports the errors, so expansion
 * has no failure result: a reference that finds nothing logs a warning and leaves its own name in
 * the output. Literal tokens are marked by kUnknown, which ExpandToken and IsLiteral both rely on.
 */
#include "tessark/macro.h"

#include "pkg/base/text.h"
#include "tessark/collections.h"
#include "tessark/plugin.h"
#include "tessark/text.h"

namespace tessark {
namespace {

bool IsVariableChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '[' || c == ']';
}

}  // namespace

vigil::Result<std::shared_ptr<const Macro>> Macro::New(std::string_view text) {
  if (text.empty()) return vigil::Fail("empty data");
  auto m = std::make_shared<Macro>();
  m->original_.assign(text);
  std::string buf;
  bool in_var = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_var) {
      // A "%" without "{" after it is ordinary text, so "100%" compiles to one literal token.
      if (c == '%' && i + 1 < text.size() && text[i + 1] == '{') {
        if (!buf.empty()) m->tokens_.push_back({std::move(buf), RuleVariable::kUnknown, {}, {}, 0});
        buf.clear();
        in_var = true;
        ++i;
        continue;
      }
      buf.push_back(c);
      continue;
    }
    if (IsVariableChar(c)) {
      buf.push_back(c);
      // No "}" can follow the last character, so "%{tx" fails at its "x".
      if (i + 1 == text.size()) return vigil::Fail("malformed variable: no closing braces");
      continue;
    }
    if (c == '}') {
      if (i > 0 && text[i - 1] == '.') return vigil::Fail("empty variable name");
      std::string_view whole = buf;
      std::string_view name = whole;
      std::string_view key;
      // Splits at the first dot, so "%{tx.a.b}" has the key "a.b". The name and key are views into
      // buf and must be used before it is cleared.
      if (auto dot = whole.find('.'); dot != std::string_view::npos) {
        name = whole.substr(0, dot);
        key = whole.substr(dot + 1);
      }
      auto v = variables::Parse(name);
      if (!v) return vigil::Failf("unknown variable {}", vigil::base::GoQuote(name));
      Token& t = m->tokens_.emplace_back();
      t.text = whole;
      t.variable = *v;
      // Folding and hashing happen once here, so that expansion does not repeat them.
      t.key = ToLower(key);
      t.lookup = collections::FoldKey(t.key);
      t.lookup_hash = collections::KeyHash(t.lookup);
      buf.clear();
      in_var = false;
      continue;
    }
    return vigil::Failf("malformed variable starting with {}", vigil::base::GoQuote("%{" + buf));
  }
  // Text ending right after "%{" drops it, as the language always has.
  if (!buf.empty() && !in_var)
    m->tokens_.push_back({std::move(buf), RuleVariable::kUnknown, {}, {}, 0});
  return std::shared_ptr<const Macro>(std::move(m));
}

void Macro::ExpandToken(const Token& t, TransactionState& tx, std::string& out) const {
  if (t.variable == RuleVariable::kUnknown) {
    out += t.text;
    return;
  }
  collection::Collection* c = tx.Collection(t.variable);
  if (c != nullptr) {
    if (const auto* keyed = c->AsKeyed()) {
      if (auto* map = c->AsMap()) {
        // A stored empty value counts as found and adds nothing; only a missing key reaches the
        // warning below.
        if (const std::string* v = map->FirstFolded(t.lookup, t.lookup_hash)) {
          out += *v;
          return;
        }
      } else {
        auto values = keyed->Get(t.key);
        if (!values.empty()) {
          out += values.front();
          return;
        }
      }
    } else if (const auto* single = c->AsSingle()) {
      out += single->Get();
      return;
    } else {
      // A collection that is neither keyed nor single ignores the key and gives its first value.
      std::vector<MatchData> all;
      c->FindAll(all);
      if (!all.empty()) {
        out += all.front().value;
        return;
      }
    }
  }
  tx.DebugLogger()
      .Warn()
      .Str("variable", variables::Name(t.variable))
      .Str("key", t.key)
      .Msg("key not found in collection, returning the original text");
  out += t.text;
}

bool Macro::IsLiteral() const {
  for (const auto& t : tokens_) {
    if (t.variable != RuleVariable::kUnknown) return false;
  }
  return true;
}

std::string Macro::Expand(TransactionState& tx) const {
  std::string out;
  // Expansions are usually about as long as the text: one allocation instead of several.
  out.reserve(original_.size());
  for (const auto& t : tokens_) ExpandToken(t, tx, out);
  return out;
}

void Macro::ExpandTo(TransactionState& tx, std::string& out) const {
  // ExpandToken only appends, so the previous text must go first.
  out.clear();
  for (const auto& t : tokens_) ExpandToken(t, tx, out);
}

}  // namespace tessark
