#include "pkg/regex/prefilter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>

namespace vigil::regex {
namespace {

inline unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

int PrefilterSet::AtomID(const std::string& atom) {
  auto [it, inserted] = atom_index_.try_emplace(atom, static_cast<int>(atoms_.size()));
  if (!inserted) return it->second;
  atoms_.push_back(atom);
  atom_exprs_.emplace_back();
  return static_cast<int>(atoms_.size() - 1);
}

int PrefilterSet::Add(const Regex& re) {
  for (size_t i = 0; i < added_.size(); ++i) {
    if (added_[i] == &re) return added_ids_[i];
  }
  std::vector<std::string> literals = re.RequiredLiterals(kMinLiteral);
  if (literals.empty()) {
    // Short literals help only when none is a letter or digit (an expression that needs a
    // quote, a semicolon or a line break, say): those are rare in ordinary values.
    literals = re.RequiredLiterals(1);
    bool rare = !literals.empty();
    for (const auto& l : literals) {
      if (l.size() < kMinLiteral && std::any_of(l.begin(), l.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
          })) {
        rare = false;
      }
    }
    if (!rare) literals.clear();
  }
  // A literal with a byte above 0x7f never occurs in a text that can be filtered; keep it all
  // the same (the expression then simply stays possible less often than it could).
  int id = -1;
  if (!literals.empty()) {
    id = static_cast<int>(ids_++);
    for (const auto& l : literals) {
      std::string lower = l;
      for (auto& c : lower) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
      atom_exprs_[static_cast<size_t>(AtomID(lower))].push_back(id);
    }
  }
  added_.push_back(&re);
  added_ids_.push_back(id);
  return id;
}

void PrefilterSet::Build() {
  // Trie over the literals, then breadth-first failure links turned into a full table.
  constexpr size_t kWidth = 128;
  std::vector<std::array<uint32_t, kWidth>> go(1);
  go[0].fill(0);
  std::vector<std::vector<int>> out(1);
  std::vector<bool> exists(1, true);
  for (size_t a = 0; a < atoms_.size(); ++a) {
    const std::string& atom = atoms_[a];
    bool ascii = std::all_of(atom.begin(), atom.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || atom.empty()) continue;
    uint32_t s = 0;
    for (char ch : atom) {
      auto c = static_cast<unsigned char>(ch);
      if (go[s][c] == 0) {
        go[s][c] = static_cast<uint32_t>(go.size());
        go.emplace_back();
        go.back().fill(0);
        out.emplace_back();
      }
      s = go[s][c];
    }
    out[s].push_back(static_cast<int>(a));
  }
  std::vector<uint32_t> fail(go.size(), 0);
  std::deque<uint32_t> queue;
  for (size_t c = 0; c < kWidth; ++c) {
    if (go[0][c] != 0) queue.push_back(go[0][c]);
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    const auto& own = out[fail[s]];
    out[s].insert(out[s].end(), own.begin(), own.end());
    for (size_t c = 0; c < kWidth; ++c) {
      uint32_t t = go[s][c];
      if (t != 0) {
        fail[t] = go[fail[s]][c];
        queue.push_back(t);
      } else {
        go[s][c] = go[fail[s]][c];
      }
    }
  }
  next_.resize(go.size() * kWidth);
  for (size_t s = 0; s < go.size(); ++s) {
    // Literals are lower case: an upper-case letter moves like its lower case.
    for (size_t c = 'A'; c <= 'Z'; ++c) go[s][c] = go[s][c + ('a' - 'A')];
    std::memcpy(&next_[s * kWidth], go[s].data(), kWidth * sizeof(uint32_t));
  }
  // One mask of expressions per distinct set of literals ending at a state.
  const size_t words = Words();
  std::map<std::vector<uint64_t>, int32_t> index;
  state_mask_.assign(go.size(), -1);
  std::vector<uint64_t> mask(words);
  for (size_t s = 0; s < go.size(); ++s) {
    if (out[s].empty()) continue;
    std::fill(mask.begin(), mask.end(), 0);
    for (int atom : out[s]) {
      for (int id : atom_exprs_[static_cast<size_t>(atom)]) {
        mask[static_cast<size_t>(id) / 64] |= uint64_t{1} << (static_cast<size_t>(id) % 64);
      }
    }
    auto [it, inserted] = index.try_emplace(mask, static_cast<int32_t>(index.size()));
    if (inserted) masks_.insert(masks_.end(), mask.begin(), mask.end());
    state_mask_[s] = it->second;
  }
}

bool PrefilterSet::Scan(std::string_view text, uint64_t* possible) const {
  const size_t words = Words();
  std::fill(possible, possible + words, 0);
  // Each distinct mask is added once per scan: in a long text the same literals recur.
  thread_local std::vector<uint8_t> added;
  thread_local std::vector<int32_t> touched;
  if (added.size() < masks_.size() / std::max<size_t>(words, 1)) {
    added.assign(masks_.size() / std::max<size_t>(words, 1), 0);
  }
  touched.clear();
  bool filtered = true;
  uint32_t s = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      filtered = false;
      break;
    }
    s = next_[static_cast<size_t>(s) * 128 + c];
    const int32_t m = state_mask_[s];
    if (m < 0 || added[static_cast<size_t>(m)]) continue;
    added[static_cast<size_t>(m)] = 1;
    touched.push_back(m);
    const uint64_t* bits = &masks_[static_cast<size_t>(m) * words];
    for (size_t w = 0; w < words; ++w) possible[w] |= bits[w];
  }
  for (int32_t m : touched) added[static_cast<size_t>(m)] = 0;
  if (!filtered) std::fill(possible, possible + words, ~uint64_t{0});
  return filtered;
}

}  // namespace vigil::regex
