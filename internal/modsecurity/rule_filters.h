#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/msgmodsec/message.h"
#include "tessark/plugin.h"

// Per-request narrowing of the rule set from two operator-maintained JSON files: under a script
// path only rules carrying one of the path's enabled tags run, and for a host the listed rule ids
// do not run. SecMarker rules are never filtered, so skip targets keep working.
namespace vigil::modsecurity {

// Decides for one rule whether the request skips it.
class RuleFilterProcessor {
 public:
  virtual ~RuleFilterProcessor() = default;
  virtual bool ToBeIgnored(const tessark::RuleMetadata& rule) const = 0;
  // True when no rule is ignored, whatever it is: such a member is left out of the request's
  // filter, and a request with no other member gets no filter at all.
  virtual bool IgnoresNothing() const { return false; }
};

// Lookup sets keyed by text that accept a string_view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Only rules with one of the tags run (markers always do).
class EnabledTagsRuleFilter final : public RuleFilterProcessor {
 public:
  explicit EnabledTagsRuleFilter(TextSet tags) : enabledTags_(std::move(tags)) {}
  bool ToBeIgnored(const tessark::RuleMetadata& rule) const override;
  const TextSet& enabledTags() const { return enabledTags_; }

 private:
  TextSet enabledTags_;
};

// The listed rule ids do not run (markers always do).
class DisabledIdsRuleFilter final : public RuleFilterProcessor {
 public:
  explicit DisabledIdsRuleFilter(std::unordered_set<int64_t> ids) : disabledIds_(std::move(ids)) {}
  bool ToBeIgnored(const tessark::RuleMetadata& rule) const override;
  bool IgnoresNothing() const override { return disabledIds_.empty(); }
  const std::unordered_set<int64_t>& disabledIds() const { return disabledIds_; }

 private:
  std::unordered_set<int64_t> disabledIds_;
};

class AlwaysApplyFilter final : public RuleFilterProcessor {
 public:
  bool ToBeIgnored(const tessark::RuleMetadata&) const override { return false; }
  bool IgnoresNothing() const override { return true; }
  // One shared instance: the common answer costs no allocation.
  static std::shared_ptr<const RuleFilterProcessor> Instance();
};

// One loaded filter file: picks the processor that applies to a request.
class TessarkRuleFilter {
 public:
  virtual ~TessarkRuleFilter() = default;
  virtual std::shared_ptr<const RuleFilterProcessor> GetRuleFilter(
      const msgmodsec::RequestPhase& request) const = 0;
};

// The app-specific file: enabled tags by script path or a directory above it.
class AppSpecificEnabledRulesFilter final : public TessarkRuleFilter {
 public:
  using Table = std::unordered_map<std::string, std::shared_ptr<const EnabledTagsRuleFilter>>;
  explicit AppSpecificEnabledRulesFilter(Table table) : pathToRuleFilters_(std::move(table)) {}
  std::shared_ptr<const RuleFilterProcessor> GetRuleFilter(
      const msgmodsec::RequestPhase& request) const override;
  const Table& pathToRuleFilters() const { return pathToRuleFilters_; }

 private:
  Table pathToRuleFilters_;
};

// The disabled-ids file: rule ids by host name.
class PerDomainDisabledRulesFilter final : public TessarkRuleFilter {
 public:
  using Table = std::unordered_map<std::string, std::shared_ptr<const DisabledIdsRuleFilter>>;
  explicit PerDomainDisabledRulesFilter(Table table) : idsListRuleFilters_(std::move(table)) {}
  std::shared_ptr<const RuleFilterProcessor> GetRuleFilter(
      const msgmodsec::RequestPhase& request) const override;
  const Table& idsListRuleFilters() const { return idsListRuleFilters_; }

 private:
  Table idsListRuleFilters_;
};

// Stands for a filter file that is missing or not valid JSON: every rule applies.
class DefaultAppSpecificRuleFilter final : public TessarkRuleFilter {
 public:
  std::shared_ptr<const RuleFilterProcessor> GetRuleFilter(
      const msgmodsec::RequestPhase&) const override {
    return AlwaysApplyFilter::Instance();
  }
};

// Loaders; a missing or bad file gives DefaultAppSpecificRuleFilter and a log line, never an error.
std::shared_ptr<const TessarkRuleFilter> LoadEnabledTagsRuleFilter(const std::string& path);
std::shared_ptr<const TessarkRuleFilter> LoadDisabledIdsRuleFilter(const std::string& path);

// The filter attached to one transaction: skips a rule when any member does. It keeps the filters
// current when the request started, so a reload never changes a request in flight.
class AppRuleFilter final : public tessark::RuleFilter {
 public:
  explicit AppRuleFilter(std::vector<std::shared_ptr<const RuleFilterProcessor>> members)
      : members_(std::move(members)) {}
  bool ShouldIgnore(const tessark::RuleMetadata& rule) const override;
  const std::vector<std::shared_ptr<const RuleFilterProcessor>>& members() const {
    return members_;
  }

 private:
  std::vector<std::shared_ptr<const RuleFilterProcessor>> members_;
};

// The rule checker's table of loaded filter files, written by the file watcher's callback thread
// and read by every request.
class AppRuleFilterConfig {
 public:
  AppRuleFilterConfig();
  // Stores the file's filter, replacing an earlier one.
  void Set(const std::string& path, std::shared_ptr<const TessarkRuleFilter> filter);
  // The filter for one request: one member per loaded file that ignores some rule for it; null
  // when none does (the engine then asks nothing per rule).
  std::shared_ptr<const AppRuleFilter> Fill(const msgmodsec::RequestPhase& request) const;

 private:
  using Snapshot = std::vector<std::shared_ptr<const TessarkRuleFilter>>;
  mutable std::mutex mx_;
  std::map<std::string, std::shared_ptr<const TessarkRuleFilter>> data_;
  // Rebuilt by Set; Fill only copies the pointer under the lock.
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace vigil::modsecurity
