#pragma once

// The prefilter of an engine instance: every pattern operator (rx, pm, pmFromFile,
// pmFromDataset) gets a formula over required literals ("atoms", see pkg/regex/literals.h),
// grouped by the transformation chain its rule applies. One Vectorscan literal database holds
// every atom; a transaction scans each distinct transformed text once per phase (the answer
// lives next to the transformation cache entry) and evaluates the formulas of a group the first
// time a rule of that group asks about the value. A rule whose pattern none of its values can
// match is skipped before its selection is walked, and a value its pattern cannot match is
// answered without running the operator. The scan only ever answers "cannot match":
// everything else runs as it would without it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/regex/prefilter.h"
#include "tessark/types.h"

namespace tessark {

class Rule;
class RuleGroup;
struct RuleVariableParams;

// Where a rule's operator sits in its instance's prefilter.
struct RulePrefilter {
  // The transformation chain's slot; -1 when the operator is not prefiltered.
  int slot = -1;
  // The slot's database holding the pattern, and the pattern's bit in the slot's sets.
  int database = 0;
  uint32_t id = 0;
  // Per rule variable, in order: the shared selection whose possible patterns the transaction
  // keeps for the phase. Only set when every variable has one: the rule can then be skipped as
  // a whole.
  std::vector<int32_t> selections;
};

// Collections that a rule's own matches and actions write while rules run (TX, the MATCHED_*
// variables, persistent collections, ...): their values are copied when selected, and their
// contents are never assumed to stay the same within a phase.
bool ChangesDuringEvaluation(RuleVariable v);

class Prefilter {
 public:
  // Where compiled databases are kept, and how many threads compile them.
  using Options = vigil::regex::BuildOptions;

  // One transformation chain's patterns: groups of formulas over the instance's atoms, whose
  // ids are contiguous runs of whole 64-bit words.
  struct Slot {
    int chain_id = 0;
    size_t words = 0;
    // A rule applying the chain: the transformations to run for a selection of this slot.
    const Rule* representative = nullptr;
    struct Database {
      std::unique_ptr<vigil::regex::FormulaSet> formulas;
      size_t first_word = 0;
      size_t words = 0;
    };
    std::vector<Database> databases;
  };

  // A variable selection (variable and key) under a slot: its values are transformed and
  // scanned once per phase for every rule that selects them.
  struct SelectionList {
    int slot = 0;
    // The variable and key of the first rule selecting it (its exceptions are not applied:
    // the list holds every value the key selects).
    const RuleVariableParams* params = nullptr;
  };
  // A selection list asked about one formula group of its slot, shared by the rules that ask.
  struct Selection {
    int32_t list = 0;
    int database = 0;
    // Where its words start in a transaction's selection sets.
    size_t offset = 0;
  };

  // Gives every rule whose operator can be prefiltered its place, and compiles (or loads) the
  // literal matchers. Never fails: what cannot be scanned for simply always runs.
  static std::shared_ptr<const Prefilter> Build(RuleGroup& rules, const Options& options);

  size_t Slots() const { return slots_.size(); }
  const Slot& GetSlot(int slot) const { return slots_[static_cast<size_t>(slot)]; }
  const std::vector<SelectionList>& SelectionLists() const { return lists_; }
  const std::vector<Selection>& Selections() const { return selections_; }
  // Words of all selections' sets together.
  size_t SelectionWords() const { return selection_words_; }

  // Finds the atoms in a text (one scan serves every chain whose transformations gave that
  // text); false when they must all count as present.
  bool Find(std::string_view text, std::vector<uint32_t>& found) const;
  // Sets the bits of a database's ids (within its words of `bits`) that may match, from the
  // atoms found; with `all_present`, every id.
  void Evaluate(int slot, int database, const std::vector<uint32_t>& found, bool all_present,
                uint64_t* bits) const;

  static bool Test(const uint64_t* bits, uint32_t id) { return (bits[id / 64] >> (id % 64)) & 1u; }

  // What building met that an operator should know (a cache directory that cannot be used).
  const std::vector<std::string>& Notes() const { return notes_; }
  size_t Patterns() const { return patterns_; }
  size_t MatchersCompiled() const { return compiled_; }
  size_t MatchersLoaded() const { return loaded_; }

 private:
  std::vector<Slot> slots_;
  // Every atom of every slot, found by one matcher; null when they cannot be scanned for.
  std::shared_ptr<const vigil::regex::LiteralMatcher> matcher_;
  std::vector<SelectionList> lists_;
  std::vector<Selection> selections_;
  size_t selection_words_ = 0;
  std::vector<std::string> notes_;
  size_t patterns_ = 0;
  size_t compiled_ = 0;
  size_t loaded_ = 0;
};

}  // namespace tessark
