/*
 * Keeps rules in a map behind one mutex and stands in for the database in tests of the code above
 * the store. A test scripts it through public fields: a set `fail_*` error is returned by the
 * matching operations until it is reset. Other public fields record what was called and with which
 * arguments.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "internal/uam/uam.h"

// An in-memory Store for the unit tests: rules, flags and flushed counts, with scripted failures
// and a count of calls.
namespace vigil::uam::testing {

// The mutex is not recursive, so a method holding it must not call another one that locks.
class FakeStore : public Store {
 public:
  std::optional<Error> fail_settings;
  std::optional<Error> fail_list;
  // Shared by the operations that change rules or flags. They check it before locking, so set it
  // while no other thread is using the store.
  std::optional<Error> fail_write;
  std::optional<Error> fail_flush;
  int settings_reads = 0;
  int list_calls = 0;
  int flush_calls = 0;
  std::vector<HitCounts> flushed;
  std::vector<RuleFilter> counter_filters;
  std::vector<std::chrono::nanoseconds> counter_windows;
  // Returned as it is by CountersRules, which records the filter and window but applies neither.
  std::vector<Counter> counters;

  int64_t Add(Rule r) {
    std::lock_guard lock(mu_);
    r.ID = ++last_id_;
    rules_[r.ID] = r;
    return r.ID;
  }
  // Stores a rule under its own id and keeps later ids above it: after Put with id 7, Add returns
  // 8.
  void Put(Rule r) {
    std::lock_guard lock(mu_);
    rules_[r.ID] = r;
    last_id_ = std::max(last_id_, r.ID);
  }
  // Takes the lock, so a test can poll it while another thread flushes.
  size_t FlushedCount() {
    std::lock_guard lock(mu_);
    return flushed.size();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return rules_.size();
  }
  // Starts switched on, unlike a new database.
  bool enabled = true;
  bool allowed_for_users = false;

  Status Close() override { return {}; }
  Result<std::vector<Counter>> CountersRules(const RuleFilter& f,
                                             std::chrono::nanoseconds window) override {
    std::lock_guard lock(mu_);
    counter_filters.push_back(f);
    counter_windows.push_back(window);
    return counters;
  }
  Result<int64_t> CreateRule(const Rule& rule) override {
    if (fail_write) return std::unexpected(*fail_write);
    // Called without the lock, because Add takes it itself.
    return Add(rule);
  }
  Status DeleteRule(int64_t id) override {
    if (fail_write) return std::unexpected(*fail_write);
    std::lock_guard lock(mu_);
    rules_.erase(id);
    return {};
  }
  Status FlushCounters(const HitCounts& counts) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed attempts show up here but not in `flushed`.
    ++flush_calls;
    if (fail_flush) return std::unexpected(*fail_flush);
    flushed.push_back(counts);
    return {};
  }
  Result<std::optional<Rule>> GetRule(int64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rules_.find(id);
    if (it == rules_.end()) return std::optional<Rule>();
    return std::optional<Rule>(it->second);
  }
  Result<std::vector<Rule>> ListRules(const RuleFilter& f) override {
    std::lock_guard lock(mu_);
    ++list_calls;
    if (fail_list) return std::unexpected(*fail_list);
    std::vector<Rule> out;
    for (const auto& [id, r] : rules_) {
      if (!f.Owner.empty() && r.Owner != f.Owner) continue;
      if (!f.Domain.empty() && r.Domain != f.Domain) continue;
      if (f.RuleID != 0 && r.ID != f.RuleID) continue;
      out.push_back(r);
    }
    // The map already yields ascending ids and the stable sort keeps them within each group: bob
    // 1, admin 2, bob 3 becomes 2, 1, 3.
    std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) {
      return (a.Owner == "admin") > (b.Owner == "admin");
    });
    return out;
  }
  Status PruneCounters() override { return {}; }
  Status SetSettings(const uam::Settings& s) override {
    if (fail_write) return std::unexpected(*fail_write);
    std::lock_guard lock(mu_);
    // The optional must hold a value; the validators of the request bodies see to that.
    enabled = *s.Enabled;
    return {};
  }
  Status SetVisibility(const uam::Visibility& v) override {
    if (fail_write) return std::unexpected(*fail_write);
    std::lock_guard lock(mu_);
    allowed_for_users = *v.AllowedForUsers;
    return {};
  }
  // The type is written as uam::Settings because this method's name hides it inside the class.
  Result<uam::Settings> Settings() override {
    std::lock_guard lock(mu_);
    ++settings_reads;
    if (fail_settings) return std::unexpected(*fail_settings);
    return uam::Settings{enabled};
  }
  Status UpdateRule(const Rule& rule) override {
    if (fail_write) return std::unexpected(*fail_write);
    std::lock_guard lock(mu_);
    // Replaces the whole rule, owner and domain included; an unknown id is ignored and not
    // inserted.
    if (rules_.contains(rule.ID)) rules_[rule.ID] = rule;
    return {};
  }
  Result<uam::Visibility> Visibility() override {
    std::lock_guard lock(mu_);
    return uam::Visibility{allowed_for_users};
  }

 private:
  std::mutex mu_;
  std::map<int64_t, Rule> rules_;
  int64_t last_id_ = 0;
};

}  // namespace vigil::uam::testing
