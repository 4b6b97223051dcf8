/*
 * Numbers the case-folded bytes that occur in phrases as small classes, builds a trie over those
 * classes, and links each state to the state for its longest proper suffix that also begins a
 * phrase. The constructor then stores this either as one full transition table or as packed edge
 * lists that still need the links at scan time; Next hides the difference. Contains stops at the
 * first state where a phrase ends, while ForEachMatch scans on until no better candidate is
 * possible.
 */
#include "tessark/internal/operators/aho_corasick.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace tessark::operators {
namespace {

constexpr uint8_t Fold(unsigned char c) {
  return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

}  // namespace

AhoCorasick::AhoCorasick(const std::vector<std::string>& phrases, size_t dense_budget) {
  // Byte classes: one per distinct folded byte that occurs in a phrase.
  bool used[256] = {};
  for (const auto& p : phrases) {
    for (unsigned char c : p) used[Fold(c)] = true;
  }
  for (int b = 0; b < 256; ++b) {
    if (used[b]) class_of_[b] = static_cast<uint8_t>(classes_++);
  }
  // Scans look up text bytes unfolded, so both cases of a letter must share a class; otherwise an
  // upper-case letter in the text would land in class 0 and reset the match.
  for (int b = 'A'; b <= 'Z'; ++b) class_of_[b] = class_of_[b + 32];
  // Folding leaves at most 230 distinct bytes, so class ids fit in one byte.

  // Trie with sorted edges per state.
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> edges(1);
  depth_.push_back(0);
  out_len_.push_back(0);
  for (const auto& p : phrases) {
    if (p.empty()) continue;
    uint32_t s = 0;
    for (unsigned char c : p) {
      uint8_t cls = class_of_[c];
      auto& es = edges[s];
      auto it = std::lower_bound(es.begin(), es.end(), cls,
                                 [](const auto& e, uint8_t k) { return e.first < k; });
      if (it != es.end() && it->first == cls) {
        s = it->second;
        continue;
      }
      auto next = static_cast<uint32_t>(depth_.size());
      // This must come before edges grows, since growth can move the inner vectors and leave es
      // dangling.
      es.insert(it, {cls, next});
      edges.emplace_back();
      depth_.push_back(depth_[s] + 1);
      out_len_.push_back(0);
      s = next;
    }
    out_len_[s] = depth_[s];
  }

  const size_t n = depth_.size();
  fail_.assign(n, 0);
  // Breadth-first: failure links, and the longest phrase ending at each state.
  std::deque<uint32_t> queue;
  // Depth-one states keep failure link 0. Passing them through go from the root would find the
  // very same edge and make each state its own failure target.
  for (auto [cls, t] : edges[0]) queue.push_back(t);
  auto go = [&](uint32_t s, uint8_t cls) -> uint32_t {
    while (true) {
      const auto& es = edges[s];
      auto it = std::lower_bound(es.begin(), es.end(), cls,
                                 [](const auto& e, uint8_t k) { return e.first < k; });
      if (it != es.end() && it->first == cls) return it->second;
      if (s == 0) return 0;
      s = fail_[s];
    }
  };
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    // The failure target is shallower, so its value is already final. A phrase ending at this
    // state itself is longer than any proper suffix and is therefore kept.
    if (out_len_[s] == 0) out_len_[s] = out_len_[fail_[s]];
    for (auto [cls, t] : edges[s]) {
      fail_[t] = go(fail_[s], cls);
      queue.push_back(t);
    }
  }

  const size_t cells = n * classes_;
  // Every row offset must stay below kMatchBit, because the top bit of an entry carries the flag.
  dense_ = cells < kMatchBit && cells <= dense_budget / sizeof(uint32_t);
  if (dense_) {
    delta_.assign(cells, 0);
    // States in breadth-first order so that a failure target's row is complete before use.
    std::vector<uint32_t> order;
    order.reserve(n);
    order.push_back(0);
    for (size_t i = 0; i < order.size(); ++i) {
      for (auto [cls, t] : edges[order[i]]) order.push_back(t);
    }
    for (uint32_t s : order) {
      uint32_t* row = &delta_[static_cast<size_t>(s) * classes_];
      if (s != 0) {
        // A class without an edge here behaves as it does at the failure target, so that row is
        // the starting point and the state's own edges overwrite it.
        const uint32_t* frow = &delta_[static_cast<size_t>(fail_[s]) * classes_];
        std::copy(frow, frow + classes_, row);
      }
      for (auto [cls, t] : edges[s]) row[cls] = t;
      row[0] = 0;
    }
    // Row offsets instead of state numbers, and the match flag, save work in the scan loop.
    for (uint32_t& t : delta_) t = t * classes_ | (out_len_[t] != 0 ? kMatchBit : 0);
    fail_.clear();
    fail_.shrink_to_fit();
  } else {
    edge_begin_.reserve(n + 1);
    for (const auto& es : edges) {
      edge_begin_.push_back(static_cast<uint32_t>(edge_cls_.size()));
      for (auto [cls, t] : es) {
        edge_cls_.push_back(cls);
        edge_to_.push_back(t);
      }
    }
    // The extra entry closes the last state's range, so Next can read edge_begin_[s + 1] for any
    // state.
    edge_begin_.push_back(static_cast<uint32_t>(edge_cls_.size()));
  }
}

uint32_t AhoCorasick::Next(uint32_t s, uint8_t cls) const {
  // Turns a table entry back into a state number: with 4 classes, 0x8000000C loses its flag to
  // give 12, which is state 3.
  if (dense_) return (delta_[static_cast<size_t>(s) * classes_ + cls] & ~kMatchBit) / classes_;
  if (cls == 0) return 0;
  while (true) {
    auto b = edge_cls_.begin() + edge_begin_[s];
    auto e = edge_cls_.begin() + edge_begin_[s + 1];
    auto it = std::lower_bound(b, e, cls);
    if (it != e && *it == cls) return edge_to_[static_cast<size_t>(it - edge_cls_.begin())];
    if (s == 0) return 0;
    s = fail_[s];
  }
}

bool AhoCorasick::Contains(std::string_view text) const {
  if (depth_.size() == 1) return false;
  if (dense_) {
    const uint32_t* d = delta_.data();
    uint32_t off = 0;
    for (unsigned char c : text) {
      uint32_t x = d[off + class_of_[c]];
      // Testing the flag before x becomes the offset means off never carries it into the index.
      if (x & kMatchBit) return true;
      off = x;
    }
    return false;
  }
  uint32_t s = 0;
  for (unsigned char c : text) {
    s = Next(s, class_of_[c]);
    if (out_len_[s] != 0) return true;
  }
  return false;
}

void AhoCorasick::ForEachMatch(std::string_view text,
                               const std::function<bool(size_t, size_t)>& f) const {
  if (depth_.size() == 1) return;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t s = 0;
    bool have = false;
    size_t best_start = 0, best_end = 0;  // end is exclusive
    size_t i = pos;
    for (; i < text.size(); ++i) {
      s = Next(s, class_of_[static_cast<unsigned char>(text[i])]);
      if (uint32_t len = out_len_[s]; len != 0) {
        size_t start = i + 1 - len;
        // An earlier start wins even if found later. With phrases "bc" and "abcd" and text "abcd",
        // "bc" is the candidate at 1 to 3 until the final byte brings 0 to 4.
        if (!have || start < best_start || (start == best_start && i + 1 > best_end)) {
          have = true;
          best_start = start;
          best_end = i + 1;
        }
      }
      // No later match can start at or before the candidate once the live prefix begins after
      // it: the candidate is final.
      if (have && i + 1 - depth_[s] > best_start) break;
    }
    if (!have) return;
    if (!f(best_start, best_end - best_start)) return;
    pos = best_end;
  }
}

size_t AhoCorasick::MemoryBytes() const {
  return sizeof(*this) + depth_.capacity() * 4 + out_len_.capacity() * 4 + delta_.capacity() * 4 +
         fail_.capacity() * 4 + edge_begin_.capacity() * 4 + edge_cls_.capacity() +
         edge_to_.capacity() * 4;
}

}  // namespace tessark::operators
