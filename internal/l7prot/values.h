#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/l7prot/ip.h"
#include "internal/l7prot/l7prot.h"
#include "pkg/base/hash.h"

// The rate limiter's vocabulary: parsers of time spans and actions with their exact error texts,
// and the two pattern matchers with which a rule selects requests.
namespace vigil::l7prot {

// A positive time span ("30s", "1.5h").
vigil::Result<std::chrono::nanoseconds> ParseTimeframe(std::string_view text);
// A time span from 10 s to 12 h.
vigil::Result<std::chrono::nanoseconds> ParseRateWindow(std::string_view text);
// A time span from 1 s to 10 min.
vigil::Result<std::chrono::nanoseconds> ParseFlushPeriod(std::string_view text);
vigil::Result<Action> ParseAction(std::string_view text);
// A single address (zone allowed, dropped) or a network (no zone), untrimmed.
vigil::Result<Prefix> ParseIPOrCIDR(std::string_view text);

// The IP patterns of one rule.
class IpMatcher {
 public:
  // Trims; a blank pattern is skipped. Seal once every pattern is in.
  Status Add(std::string_view pattern);
  void Seal() { table_.Seal(); }
  bool Match(const Addr& a) const { return table_.Contains(a); }
  int count() const { return count_; }
  const PrefixSet& table() const { return table_; }

 private:
  PrefixSet table_;
  int count_ = 0;
};

// The domain patterns of one rule: "*" (every host), "*.d" (hosts below d), ".d" (d and hosts
// below it) or an exact host, lower-cased.
class DomainMatcher {
 public:
  using Set = std::unordered_set<std::string, base::SeededHash, std::equal_to<>>;

  Status Add(std::string_view pattern);
  // `host` is lower-cased by the caller and compared unchanged otherwise.
  bool Match(std::string_view host) const;
  bool Empty() const { return !allow_all_ && exacts_.empty() && suffixes_.empty(); }

  bool allow_all() const { return allow_all_; }
  const Set& exacts() const { return exacts_; }
  const Set& suffixes() const { return suffixes_; }

 private:
  Set exacts_;
  Set suffixes_;  // each begins with "."
  bool allow_all_ = false;
};

}  // namespace vigil::l7prot
