#include "tessark/prefilter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <map>
#include <tuple>

#include "tessark/rule.h"

namespace tessark {
namespace {

// A group larger than this is compiled in parts (in parallel); every part costs one more scan
// per value, so parts stay large.
constexpr size_t kPartPatterns = 512;

using VariableSet = std::bitset<kVariableCount>;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct PatternBuild {
  vigil::regex::Formula formula;
  // The variables of every rule using it; the phase and guard of the first.
  VariableSet variables;
  RulePhase phase = 0;
  std::string guard;
  // Filled when the databases are laid out.
  int database = 0;
  uint32_t id = 0;
};

struct SlotBuild {
  std::map<std::string, size_t, std::less<>> index;
  std::vector<PatternBuild> patterns;
};

// What a rule that may skip others tests: rules after it up to the next marker are reached
// together with the rules behind equal tests elsewhere (the paranoia-level sections of a rule
// set), so their patterns share databases, and databases of sections a transaction never
// reaches are never scanned.
std::string SkipCondition(const Rule& head) {
  std::string out;
  for (const Rule* r = &head; r != nullptr; r = r->Chain()) {
    for (const auto& v : r->Variables()) {
      out += fmt::format("{}{}:{}|", v.count ? "&" : "", variables::Name(v.variable), v.key_str);
    }
    if (const RuleOperatorParams* op = r->OperatorParams()) {
      out += op->function + " " + op->data;
    }
    out.push_back('\n');
  }
  return out;
}

bool MaySkip(const Rule& r) {
  for (const auto& a : r.Actions()) {
    if (a.type == ActionType::kFlow &&
        (EqualFoldASCII(a.name, "skipafter") || EqualFoldASCII(a.name, "skip"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ChangesDuringEvaluation(RuleVariable v) {
  switch (v) {
    case RuleVariable::kTX:
    case RuleVariable::kMatchedVar:
    case RuleVariable::kMatchedVarName:
    case RuleVariable::kMatchedVars:
    case RuleVariable::kMatchedVarsNames:
    case RuleVariable::kRule:
    case RuleVariable::kEnv:
    case RuleVariable::kHighestSeverity:
    case RuleVariable::kReqbodyProcessor:
    case RuleVariable::kResBodyProcessor:
    case RuleVariable::kIP:
    case RuleVariable::kGlobal:
    case RuleVariable::kResource:
    case RuleVariable::kUser:
    case RuleVariable::kSession:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<const Prefilter> Prefilter::Build(RuleGroup& rules, const Options& options) {
  auto pf = std::make_shared<Prefilter>();
  std::vector<SlotBuild> builds;
  std::vector<int32_t> slot_of_chain;
  struct Use {
    Rule* rule;
    int slot;
    size_t pattern;
  };
  std::vector<Use> uses;

  std::string guard;
  for (const auto& head : rules.GetRules()) {
    if (!head->SecMark().empty()) {
      guard.clear();
      continue;
    }
    for (Rule* r = head.get(); r != nullptr; r = r->Chain()) {
      r->SetPrefilterPlace({});
      const RuleOperatorParams* op = r->OperatorParams();
      if (op == nullptr) continue;
      // Equal patterns of a slot share one id: keyed by kind and text.
      std::string key;
      vigil::regex::Formula formula;
      if (const vigil::regex::Regex* re = op->op->Expression()) {
        // A byte-mode expression reads bytes the scan does not see.
        if (re->Latin1()) continue;
        key.push_back('x');
        key += re->Pattern();
        formula = vigil::regex::RequiredLiterals(re->Pattern());
      } else if (const std::vector<std::string>* phrases = op->op->Phrases()) {
        key.push_back('p');
        for (const auto& ph : *phrases) {
          key += ph;
          key.push_back('\0');
        }
        formula = vigil::regex::AnyOf(*phrases);
      }
      // Nothing to look for: the operator simply always runs.
      if (formula.IsAll()) continue;

      const int chain = r->ChainIDs().empty() ? 0 : r->ChainIDs().back();
      if (static_cast<size_t>(chain) >= slot_of_chain.size()) {
        slot_of_chain.resize(static_cast<size_t>(chain) + 1, -1);
      }
      int32_t& slot = slot_of_chain[static_cast<size_t>(chain)];
      if (slot < 0) {
        slot = static_cast<int32_t>(pf->slots_.size());
        pf->slots_.emplace_back();
        pf->slots_.back().chain_id = chain;
        pf->slots_.back().representative = r;
        builds.emplace_back();
      }
      SlotBuild& b = builds[static_cast<size_t>(slot)];
      auto [it, added] = b.index.try_emplace(key, b.patterns.size());
      if (added) {
        b.patterns.push_back({std::move(formula), {}, head->Phase(), guard, 0, 0});
      }
      for (const auto& rv : r->Variables()) {
        b.patterns[it->second].variables.set(static_cast<size_t>(rv.variable));
      }
      uses.push_back({r, slot, it->second});
    }
    if (MaySkip(*head)) guard = SkipCondition(*head);
  }

  // Per slot, patterns of the same phase, guard and variables share a formula group (large
  // groups are cut into parts); each group's ids start on a fresh 64-bit word.
  vigil::regex::AtomTable atoms;
  for (size_t s = 0; s < builds.size(); ++s) {
    SlotBuild& b = builds[s];
    Slot& slot = pf->slots_[s];
    std::map<std::tuple<RulePhase, std::string, std::string>, std::vector<size_t>> groups;
    for (size_t p = 0; p < b.patterns.size(); ++p) {
      const PatternBuild& pb = b.patterns[p];
      groups[{pb.phase, pb.guard, pb.variables.to_string()}].push_back(p);
    }
    uint32_t next_id = 0;
    for (auto& [key, members] : groups) {
      std::vector<vigil::regex::Formula> formulas;
      std::vector<unsigned> ids;
      auto flush = [&] {
        if (formulas.empty()) return;
        Slot::Database d;
        d.first_word = next_id / 64;
        d.words = (formulas.size() + 63) / 64;
        next_id = static_cast<uint32_t>((d.first_word + d.words) * 64);
        d.formulas = std::make_unique<vigil::regex::FormulaSet>(formulas, ids, atoms);
        slot.databases.push_back(std::move(d));
        formulas.clear();
        ids.clear();
      };
      for (size_t p : members) {
        PatternBuild& pb = b.patterns[p];
        if (formulas.size() >= kPartPatterns) flush();
        pb.database = static_cast<int>(slot.databases.size());
        pb.id = next_id + static_cast<uint32_t>(formulas.size());
        formulas.push_back(pb.formula);
        ids.push_back(pb.id);
      }
      flush();
    }
    slot.words = next_id / 64;
    pf->patterns_ += b.patterns.size();
  }

  vigil::regex::BuildStats stats;
  auto matchers = vigil::regex::BuildLiteralMatchers({atoms.Atoms()}, options, &stats);
  pf->matcher_ = matchers.front();
  pf->compiled_ = stats.compiled;
  pf->loaded_ = stats.loaded;
  pf->notes_ = std::move(stats.notes);

  // Rules learn their place; those whose every variable has a stable selection can be skipped
  // as a whole.
  std::map<std::tuple<int, RuleVariable, std::string, const vigil::regex::Regex*>, int32_t>
      list_index;
  std::map<std::pair<int32_t, int>, int32_t> selection_index;
  for (const Use& u : uses) {
    const PatternBuild& pb = builds[static_cast<size_t>(u.slot)].patterns[u.pattern];
    RulePrefilter rp;
    rp.slot = u.slot;
    rp.database = pb.database;
    rp.id = pb.id;
    const RuleOperatorParams* op = u.rule->OperatorParams();
    // A negated operator matches the values the pattern cannot: only single values can be
    // answered, never the rule as a whole. Nor can a multi-match rule be skipped as a whole:
    // it tests every intermediate text, which the selections' final texts do not answer for.
    if (!op->negation && !u.rule->MultiMatch() && !u.rule->Variables().empty()) {
      for (const auto& rv : u.rule->Variables()) {
        if (rv.count || ChangesDuringEvaluation(rv.variable)) {
          rp.selections.clear();
          break;
        }
        auto [list, fresh_list] =
            list_index.try_emplace(std::tuple(u.slot, rv.variable, rv.key_str, rv.key_rx.get()),
                                   static_cast<int32_t>(pf->lists_.size()));
        if (fresh_list) pf->lists_.push_back({u.slot, &rv});
        auto [sel, fresh] = selection_index.try_emplace(
            std::pair(list->second, pb.database), static_cast<int32_t>(pf->selections_.size()));
        if (fresh) pf->selections_.push_back({list->second, pb.database, 0});
        rp.selections.push_back(sel->second);
      }
    }
    u.rule->SetPrefilterPlace(std::move(rp));
  }
  for (auto& sel : pf->selections_) {
    sel.offset = pf->selection_words_;
    const int slot = pf->lists_[static_cast<size_t>(sel.list)].slot;
    pf->selection_words_ +=
        pf->slots_[static_cast<size_t>(slot)].databases[static_cast<size_t>(sel.database)].words;
  }
  return pf;
}

bool Prefilter::Find(std::string_view text, std::vector<uint32_t>& found) const {
  if (matcher_ == nullptr) return false;
  thread_local std::string buffer;
  const auto prepared = vigil::regex::PrepareScanText(text, buffer);
  const bool ok = prepared && matcher_->Find(*prepared, found);
  // A very large value leaves no very large buffer behind.
  if (buffer.capacity() > (size_t{1} << 20)) std::string().swap(buffer);
  return ok;
}

void Prefilter::Evaluate(int slot, int database, const std::vector<uint32_t>& found,
                         bool all_present, uint64_t* bits) const {
  const Slot::Database& d =
      slots_[static_cast<size_t>(slot)].databases[static_cast<size_t>(database)];
  std::fill_n(bits + d.first_word, d.words, 0);
  if (all_present) {
    d.formulas->All(bits);
  } else {
    d.formulas->Evaluate(found, bits);
  }
}

}  // namespace tessark
