#pragma once

// Multi-pattern prefiltering with Vectorscan: the required literals of many expressions and
// phrase lists (see literals.h) are compiled into a few literal databases, and one scan of a text
// tells which of them can match it at all. The answer is a superset, never the final word: an id
// the scan reports may match; an id it does not report cannot.
//
// Only the library's literal matching is relied on. Its regular-expression engines (Debian's
// 5.4.9) miss matches for some expressions even outside prefilter mode, so an answer of theirs
// could wrongly rule an expression out; literals are found by simpler code, and the text is
// padded past the block where its wide-vector code can miss one.
//
// Compiled databases can be kept in a cache directory, keyed by their literals, flags and the
// library's version and target: a rebuild with unchanged patterns loads them instead of
// compiling again. A cache file that fails any check is ignored and replaced.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/regex/literals.h"

namespace vigil::regex {

// Prepares a text for scanning, as a copy in `buffer`: every character (or byte that is not
// valid UTF-8) outside ASCII becomes the single byte 0x80, as in the atoms; line feeds follow
// the text (the library can miss a literal near the end of a buffer). Nullopt when the text
// holds one of the two characters whose case folds to an ASCII letter (KELVIN SIGN, LONG S): an
// atom's "k" or "s" would not find them, so every id may then match.
std::optional<std::string_view> PrepareScanText(std::string_view text, std::string& buffer);

// The atoms of a formula set, numbered in order of first appearance.
class AtomTable {
 public:
  uint32_t Add(const std::string& atom);
  const std::vector<std::string>& Atoms() const { return atoms_; }

 private:
  std::vector<std::string> atoms_;
  std::map<std::string, uint32_t, std::less<>> index_;
};

// Compiled atoms: finds which of them occur in a text. Immutable; used from any thread.
class LiteralMatcher {
 public:
  ~LiteralMatcher();
  LiteralMatcher(const LiteralMatcher&) = delete;
  LiteralMatcher& operator=(const LiteralMatcher&) = delete;

  // Appends to `found` the number of every atom in the prepared text, each once. False when
  // the scan could not run: every atom must then count as present. A failure to store an atom
  // (memory) is thrown once the scan has ended.
  bool Find(std::string_view prepared, std::vector<uint32_t>& found) const;
  size_t Bytes() const { return bytes_; }

 private:
  friend class DatabaseBuilder;
  LiteralMatcher() = default;
  // Atoms of two bytes or more, compiled; null when there are none.
  void* database_ = nullptr;
  // Atoms of one byte are found with a table (the scanner is slow on them): per byte value, the
  // atom's number, -1 for none.
  std::array<int32_t, 256> single_{};
  bool has_single_ = false;
  size_t bytes_ = 0;
};

// Formulas over an atom table, each deciding the bit of its id. Immutable.
class FormulaSet {
 public:
  // Adds the formulas' atoms to the table; ids are bit positions in the sets Evaluate writes.
  FormulaSet(const std::vector<Formula>& formulas, const std::vector<unsigned>& ids,
             AtomTable& atoms);
  // Sets in `bits` the bit of every id whose formula holds when exactly the atoms in `found`
  // are present (and of every id whose formula is All).
  void Evaluate(const std::vector<uint32_t>& found, uint64_t* bits) const;
  // Sets the bit of every id.
  void All(uint64_t* bits) const;

 private:
  // One network: a node per atom the set uses and per AND/OR of its formulas; a node that
  // holds makes its ids possible. An AND needs `need` children, an OR (need 0) one.
  struct Node {
    uint32_t need = 0;
    std::vector<uint32_t> parents;
    std::vector<unsigned> ids;
  };
  uint32_t AddNode(const Formula& f, AtomTable& atoms);
  std::vector<Node> nodes_;
  // Atom number to its node, -1 when the set does not use the atom.
  std::vector<int32_t> atom_node_;
  std::vector<unsigned> always_;
  std::vector<unsigned> ids_;
};

struct BuildOptions {
  // Where compiled databases are kept (created 0700 when missing); empty keeps none.
  std::string cache_dir;
  // Compiling threads; 0 means one per hardware thread.
  unsigned threads = 0;
};

struct BuildStats {
  size_t compiled = 0;
  size_t loaded = 0;
  // Problems met on the way (a cache file refused, a cache directory not writable, a pattern
  // that did not compile); none of them fails the build.
  std::vector<std::string> notes;
};

// Compiles a matcher per atom list on a pool of threads, from the cache where possible. An entry
// is null when its atoms cannot be scanned for (an empty list, a compile error, a machine the
// scanner cannot run on): every atom must then count as present.
std::vector<std::shared_ptr<const LiteralMatcher>> BuildLiteralMatchers(
    const std::vector<std::vector<std::string>>& atom_lists, const BuildOptions& options,
    BuildStats* stats = nullptr);

// Whether this machine can run the scanner at all (an old CPU may not).
bool ScannerAvailable();

}  // namespace vigil::regex
