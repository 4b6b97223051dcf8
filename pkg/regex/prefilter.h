#pragma once

// A quick, sound test that rules most expressions of a set out for a text before any of them
// runs: each expression that has required literals (strings of which at least one occurs in every
// text it matches, found by RE2's prefilter analysis) gets an id, and one scan of the text finds
// the literals present and so the expressions that may match. An expression never ruled out
// wrongly: texts the analysis does not cover (bytes above 0x7f, whose case folding RE2 does by
// Unicode rules) rule nothing out.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/regex/regex.h"

namespace vigil::regex {

class PrefilterSet {
 public:
  // Shortest literal worth looking for: shorter ones occur in most texts (and make long texts
  // slow to scan) while rarely ruling anything out.
  static constexpr int kMinLiteral = 3;

  // Adds an expression: its id in the set, or -1 when it has no required literals (it must
  // always run). Adding the same expression twice gives the same id.
  int Add(const Regex& re);
  // Builds the literal matcher; call once after the last Add.
  void Build();

  // Number of ids handed out, and the 64-bit words a result of Scan needs.
  size_t Size() const { return ids_; }
  size_t Words() const { return (ids_ + 63) / 64; }

  // Sets in `possible` (Words() words, cleared first) the bit of every expression that may
  // match the text. Returns false, and sets every bit, when the text cannot be filtered.
  bool Scan(std::string_view text, uint64_t* possible) const;

  static bool Possible(const uint64_t* possible, int id) {
    return (possible[static_cast<size_t>(id) / 64] >> (static_cast<size_t>(id) % 64)) & 1u;
  }

 private:
  int AtomID(const std::string& atom);

  size_t ids_ = 0;
  std::vector<const Regex*> added_;
  std::vector<int> added_ids_;
  // Distinct literals (lower case) and, per literal, the expressions that require it.
  std::vector<std::string> atoms_;
  std::unordered_map<std::string, int> atom_index_;
  std::vector<std::vector<int>> atom_exprs_;
  // Aho-Corasick automaton over the literals, all matches (overlapping ones too), folding ASCII
  // case: per state a full row of 128 next states, and the index of the expressions' bit mask of
  // the literals ending there (through output links), -1 for none.
  std::vector<uint32_t> next_;
  std::vector<int32_t> state_mask_;
  std::vector<uint64_t> masks_;
};

}  // namespace vigil::regex
