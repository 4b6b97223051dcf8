#pragma once

// Required literals of an expression: a monotone AND/OR formula over strings ("atoms") that
// every text the expression matches satisfies, an atom counting as present when it occurs in the
// text compared in ASCII lower case. A text for which the formula is false cannot match, so the
// formula rules the expression out without running it.
//
// Texts are compared in the scanner's form (see PrepareScanText): every character outside ASCII
// is the byte 0x80, which atoms use for "some character outside ASCII". A character outside ASCII
// whose case mappings reach an ASCII letter (KELVIN SIGN, LONG S, SHARP S, ...) is "anything" in a
// pattern: case-insensitive, it matches ASCII text. The analysis reads RE2 syntax; what it cannot
// reason about becomes "anything", never a guess.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vigil::regex {

struct Formula {
  enum class Kind : uint8_t {
    kAll,   // true for every text
    kAtom,  // the atom occurs
    kAnd,
    kOr,
  };
  Kind kind = Kind::kAll;
  std::string atom;
  std::vector<Formula> children;

  static Formula All() { return {}; }
  bool IsAll() const { return kind == Kind::kAll; }
  // Every atom of the formula, each once, in order of first appearance.
  void Atoms(std::vector<std::string>& out) const;
  // Whether the formula holds when exactly the atoms for which `present` answers true occur.
  template <class F>
  bool Holds(const F& present) const {
    switch (kind) {
      case Kind::kAll:
        return true;
      case Kind::kAtom:
        return present(atom);
      case Kind::kAnd:
        for (const auto& c : children) {
          if (!c.Holds(present)) return false;
        }
        return true;
      case Kind::kOr:
        for (const auto& c : children) {
          if (c.Holds(present)) return true;
        }
        return false;
    }
    return true;
  }
  // For tests and reports: "abc", (a AND b), (a OR b), ALL.
  std::string String() const;
};

// The formula of an RE2 expression in UTF-8 mode (case does not matter: atoms are compared in
// lower case either way). Anything the analysis does not understand widens to All.
Formula RequiredLiterals(std::string_view pattern);

// The formula of a phrase list matched on a value's bytes: one of the phrases (lower-cased)
// occurs. Empty phrases never match and are left out; All when none is left, or when a phrase
// holds a byte outside ASCII.
Formula AnyOf(const std::vector<std::string>& phrases);

}  // namespace vigil::regex
