#pragma once

// Regular expressions for the whole code base: RE2 syntax with leftmost-first, unanchored search.
// Text patterns run in UTF-8 mode, where every byte of the subject that is not valid UTF-8 counts
// as one U+FFFD (so "." and negated classes match it and attackers cannot slip bytes past a
// rule); byte patterns run in Latin-1 mode, one character per byte. Compiled expressions are
// shared: compiling the same pattern twice returns the same object.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace re2 {
class RE2;
}

namespace vigil::regex {

struct Options {
  // One character per byte instead of UTF-8.
  bool latin1 = false;
  // Letters match in either case, as if the pattern began with "(?i)".
  bool case_insensitive = false;
  // Before running, a short ASCII text is searched for the literals every match requires: for
  // expressions run against many short texts that mostly do not match, such as collection keys.
  bool check_literals = false;
};

struct Formula;

class Regex;
using RegexPtr = std::shared_ptr<const Regex>;

// A compiled expression; immutable and safe for concurrent use.
class Regex {
 public:
  // Compiles the pattern, or returns the cached expression of an earlier identical call.
  // "(?<name>" is accepted as "(?P<name>"; "\C" is refused.
  static Result<RegexPtr> Compile(std::string_view pattern, Options options = {});
  // Compiles and panics (aborts) on error: for patterns fixed in code.
  static RegexPtr MustCompile(std::string_view pattern, Options options = {});

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the expression matches anywhere in the text.
  bool Match(std::string_view text) const;

  // The leftmost match and its groups as views into the text, index 0 being the whole match; an
  // unmatched group is nullopt. max_groups limits how many groups (after group 0) are extracted;
  // -1 means all. Returns false and leaves groups empty when nothing matches.
  bool FindSubmatch(std::string_view text, std::vector<std::optional<std::string_view>>& groups,
                    int max_groups = -1) const;

  // Number of capturing groups, group 0 not counted.
  int NumGroups() const;
  const std::string& Pattern() const { return pattern_; }
  bool Latin1() const { return latin1_; }

  // Number of distinct expressions compiled so far in this process (after deduplication).
  static size_t CacheSize();

 private:
  Regex(std::string pattern, bool latin1, std::unique_ptr<re2::RE2> re,
        std::unique_ptr<const Formula> required);
  // False when the text is short ASCII that lacks the literals every match requires.
  bool MayMatch(std::string_view text) const;

  std::string pattern_;
  bool latin1_;
  std::unique_ptr<re2::RE2> re_;
  // With check_literals: what every match requires (null when nothing is required).
  std::unique_ptr<const Formula> required_;
};

}  // namespace vigil::regex
