#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"

// The attack-mode service: per-domain rules, set by the administrator or by hosting users over a
// local HTTP API, that put chosen paths of a domain behind the challenge page; the hits are
// counted per rule and minute.
namespace vigil::uam {

// One path condition of a rule.
struct PathMatcher {
  std::string Value;
  std::string Condition;  // equals, prefix, suffix, contains, query_contains, query_regex
};

// The paths a rule covers: with mode "include" the paths a matcher holds for, with "exclude" all
// others.
struct PathMatchers {
  std::string Mode;
  std::vector<PathMatcher> Matchers;
};

// One attack-mode rule.
struct Rule {
  int64_t ID = 0;
  std::string Owner;
  bool Active = false;
  std::string Label;
  std::string Domain;  // compared byte for byte with the request's host
  std::string CookieTtl;
  // Null: every path of the domain. Shared read-only once the rule is built.
  std::shared_ptr<const PathMatchers> Paths;
  // Why the stored row could not be read whole (its paths do not decode); empty when it could.
  // Such a rule never matches, but can still be listed and deleted.
  std::string LoadError = {};
};

// The first active rule of a domain that blocks one of the request targets.
struct MatchResult {
  bool Matched = false;
  int64_t RuleID = 0;
  int64_t CookieTTL = 0;  // seconds; 0 means the challenge's default
};

// Selection for listing and counting; empty or zero fields select everything.
struct RuleFilter {
  std::string Owner;
  std::string Domain;
  int64_t RuleID = 0;
};

// One row of the hit report.
struct Counter {
  int64_t ID = 0;
  bool Active = false;
  std::string Domain;
  uint64_t Hits = 0;
  std::string Label;
};

// The server-wide switch.
struct Settings {
  std::optional<bool> Enabled;
};

// Whether hosting users see attack mode in the product's web interface; stored and reported
// only.
struct Visibility {
  std::optional<bool> AllowedForUsers;
};

using HitCounts = std::unordered_map<int64_t, uint64_t>;

// Storage of rules, flags and hit counts; every operation may be called from several threads.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Close() = 0;
  // Per-rule hit sums of the last `window`, most hits first.
  virtual Result<std::vector<Counter>> CountersRules(const RuleFilter& filter,
                                                     std::chrono::nanoseconds window) = 0;
  // Stores the rule (its id is ignored) and returns the new id.
  virtual Result<int64_t> CreateRule(const Rule& rule) = 0;
  // Deletes the rule and its hit counts; a missing rule is no error.
  virtual Status DeleteRule(int64_t id) = 0;
  // Adds the counts to the current minute.
  virtual Status FlushCounters(const HitCounts& counts) = 0;
  // nullopt, without error, when no rule has that id.
  virtual Result<std::optional<Rule>> GetRule(int64_t id) = 0;
  // Rules owned by "admin" first, then by ascending id.
  virtual Result<std::vector<Rule>> ListRules(const RuleFilter& filter) = 0;
  // Drops hit counts older than seven days.
  virtual Status PruneCounters() = 0;
  virtual Status SetSettings(const uam::Settings& settings) = 0;
  virtual Status SetVisibility(const uam::Visibility& visibility) = 0;
  // `Enabled` is always present.
  virtual Result<uam::Settings> Settings() = 0;
  // Rewrites active, label, cookie_ttl and paths of the rule with that id.
  virtual Status UpdateRule(const Rule& rule) = 0;
  // `AllowedForUsers` is always present.
  virtual Result<uam::Visibility> Visibility() = 0;
};

// What the API's test route needs of the service.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual MatchResult MatchRequest(std::string_view host,
                                   const std::vector<std::string>& targets) = 0;
};

// The attack-mode service as the main loop and the request server hold it.
class Server : public Matcher {
 public:
  // Opens the store, listens on the API socket and starts the counter task.
  virtual Status Start() = 0;
  // Stops and releases everything Start set up; safe without Start and after a failed one.
  virtual void Stop() = 0;
  // The stored switch; false (with a warning) when it cannot be read.
  virtual bool IsEnabled() = 0;
  // Adds one shown challenge to the rule's counter; returns at once.
  virtual void RecordHit(int64_t rule_id) = 0;
};

// The service over the API socket path and the data directory holding "uam.db"; opens nothing.
std::shared_ptr<Server> New(std::string socket_path, std::string data_dir);

// The service at the daemon's fixed socket and data directory.
std::shared_ptr<Server> NewServer();

}  // namespace vigil::uam
