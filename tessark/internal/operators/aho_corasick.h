#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Multi-phrase matcher for the phrase-list operators: ASCII case-insensitive, reporting the
// leftmost match and, among the matches that start there, the longest; scanning resumes after the
// end of each match (no overlaps). Built once per rule and shared read-only by every request.
namespace tessark::operators {

class AhoCorasick {
 public:
  // The full transition table is built when it takes at most `dense_budget` bytes (fastest);
  // otherwise states keep only their own edges plus failure links (far less memory, for large
  // phrase files). Both report the same matches. Empty phrases are ignored: an empty phrase
  // would match every value.
  AhoCorasick(const std::vector<std::string>& phrases, size_t dense_budget);

  // Whether any phrase occurs in the text.
  bool Contains(std::string_view text) const;

  // Calls f(start, length) for each leftmost-longest, non-overlapping match in order until it
  // returns false.
  void ForEachMatch(std::string_view text,
                    const std::function<bool(size_t start, size_t len)>& f) const;

  size_t StateCount() const { return depth_.size(); }
  bool Dense() const { return dense_; }
  size_t MemoryBytes() const;

 private:
  uint32_t Next(uint32_t state, uint8_t cls) const;

  static constexpr uint32_t kMatchBit = 0x80000000u;
  bool dense_ = false;
  uint16_t classes_ = 1;           // byte classes; 0 is "in no phrase"
  uint8_t class_of_[256] = {};     // folded byte -> class
  std::vector<uint32_t> depth_;    // per state: length of the prefix it stands for
  std::vector<uint32_t> out_len_;  // per state: longest phrase ending here, 0 for none
  // dense: states x classes; each entry is the target's row offset, with kMatchBit set when a
  // phrase ends at the target
  std::vector<uint32_t> delta_;
  std::vector<uint32_t> fail_;        // sparse: failure link
  std::vector<uint32_t> edge_begin_;  // sparse: CSR offsets into edges, states + 1 entries
  std::vector<uint8_t> edge_cls_;     // sparse: sorted classes of each state's edges
  std::vector<uint32_t> edge_to_;     // sparse: targets
};

}  // namespace tessark::operators
