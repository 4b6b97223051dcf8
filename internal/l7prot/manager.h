#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/l7prot/counter.h"
#include "internal/l7prot/l7prot.h"
#include "internal/l7prot/store.h"
#include "internal/l7prot/values.h"
#include "internal/l7prot/window_file.h"
#include "pkg/base/published.h"

// The rate limiter's manager: compiled rule snapshots and request matching, the tuning file, the
// flush task and the management operations. Declared here so that the package's tests and
// benchmarks can reach its parts; everyone else uses the Manager interface.
namespace vigil::l7prot {

// The source address of the product's internal watchdog, compared as text; never limited.
inline constexpr std::string_view kWatchdogAddress = "fd4b:7661:6c61:7761:7463:6864:6f67:0001";

struct CompiledDefaults {
  int64_t limit = 300;
  std::chrono::nanoseconds timeframe = std::chrono::minutes(1);
  Action action = Action::kSplash;
  bool log_events = true;
};

struct CompiledRule {
  int64_t id = 0;
  std::string label;
  int64_t limit = 0;
  std::chrono::nanoseconds timeframe{0};
  Action action = Action::kContinue;
  std::optional<IpMatcher> ip_match;
  std::optional<DomainMatcher> dom_match;

  std::string description;  // "rule 3 (\"label\")" or "rule 3"
  std::string key_prefix;   // "rule_3:"
};

// Compiled rules and defaults, published as a whole and never changed afterwards.
struct Snapshot {
  bool enabled = false;
  std::vector<CompiledRule> rules;  // active rules that compiled, ascending id
  CompiledDefaults defaults;

  // Rules grouped by how a host finds them: those that need no host lookup (no domain patterns,
  // or "*"), and those by exact host and by suffix. Each group answers, in one binary search,
  // the first of its rules whose address patterns select an address; the first rule of the
  // request is the first over the groups its host finds.
  class RuleGroup {
   public:
    static constexpr uint32_t kNone = UINT32_MAX;
    void Add(uint32_t pos) { members_.push_back(pos); }
    void Seal(const std::vector<CompiledRule>& rules);
    // The smallest position of a member that selects the address, or kNone.
    uint32_t First(const Addr& addr) const;

   private:
    template <class T>
    struct Segment {
      T first, last;
      uint32_t pos;  // the first member whose networks cover [first, last]
    };
    std::vector<uint32_t> members_;  // ascending; dropped once sealed
    uint32_t first_without_ip_ = kNone;
    std::vector<Segment<uint32_t>> v4_;
    std::vector<Segment<unsigned __int128>> v6_;

    template <class T>
    static uint32_t Find(const std::vector<Segment<T>>& segs, T v);
    template <class T, class Ranges>
    static void Paint(std::vector<Segment<T>>& out,
                      const std::vector<std::pair<uint32_t, const Ranges*>>& members);
  };
  using Index = std::unordered_map<std::string, RuleGroup, base::SeededHash, std::equal_to<>>;
  RuleGroup any_host;
  Index by_exact;
  Index by_suffix;

  // The first rule that selects the address and the lower-cased host, or null.
  const CompiledRule* FirstMatch(const Addr& addr, std::string_view host) const;
  void BuildIndex();
};

CompiledDefaults CompileDefaults(const DefaultsSettings& d);
vigil::Result<CompiledRule> CompileRule(const Rule& r, const CompiledDefaults& d);
bool MatchRule(const CompiledRule& r, const Addr& addr, std::string_view host);

// The tuning values of "l7prot_memcache.yml".
struct Memcache {
  int64_t max_items = 10000000;
  std::chrono::nanoseconds max_age = std::chrono::hours(1);
  std::chrono::nanoseconds flush_period = std::chrono::seconds(60);
  Action on_overflow = Action::kContinue;
};
vigil::Result<Memcache> ParseMemcacheFile(std::string_view text);
// The file's values, or the built-in ones (with a log line) when it is missing or invalid.
Memcache ProbeMemcache(const std::string& path);

// Validated payloads of the management operations.
struct RuleCreate {
  std::string Label, Limit, Timeframe, Action;
  std::optional<std::vector<std::string>> IPs, Domains;
};
struct RuleUpdate {
  std::optional<bool> Active;
  std::optional<std::string> Label, Limit, Timeframe, Action;
  bool IPsSet = false, DomainsSet = false;
  std::optional<std::vector<std::string>> IPs, Domains;
};
vigil::Result<RuleCreate> ValidateRuleCreate(std::string_view payload);
vigil::Result<RuleUpdate> ValidateRuleUpdate(std::string_view payload);
vigil::Result<DefaultsSettings> ValidateDefaults(std::string_view payload);
Status ValidateRuleScope(const std::optional<std::vector<std::string>>& ips,
                         const std::optional<std::vector<std::string>>& domains);

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(ManagerOptions options);
  ~ManagerImpl() override;

  vigil::Result<l7prot::Result> Match(const wraps::WrappedRequest& request) override;
  l7prot::Result PeekAction(const wraps::WrappedRequest& request) override;

  vigil::Result<Rule> CreateRule(std::string_view payload) override;
  vigil::Result<DefaultsSettings> Defaults() override;
  Status DeleteRule(int64_t id) override;
  vigil::Result<std::pair<Rule, bool>> GetRule(int64_t id) override;
  vigil::Result<std::vector<Rule>> ListRules() override;
  vigil::Result<bool> ServiceEnabled() override;
  vigil::Result<DefaultsSettings> SetDefaults(std::string_view payload) override;
  Status SetServiceEnabled(bool enabled) override;
  Status Start() override;
  void Stop() override;
  vigil::Result<Rule> UpdateRule(int64_t id, std::string_view payload) override;

  // Parts used by the flush task, reachable for tests.
  Status Rebuild();
  void FlushOnce();
  void PurgeDeprecated();
  std::shared_ptr<const Snapshot> CurrentSnapshot() const;
  RateLimiter& limiter() { return limiter_; }
  const Memcache& memcache() const { return memcache_; }
  WindowFile* window_file() { return window_file_.get(); }

 private:
  struct Scope {
    Addr addr;
    std::string_view addr_text;  // into the request or the per-thread buffer
    std::string_view host;       // lower-cased, in the per-thread buffer
  };
  // False without error for a request without a host.
  vigil::Result<bool> RequestScope(const wraps::WrappedRequest& request, Scope& scope) const;
  void RunLoop();
  // Deletes the records of counters gone from memory, with those an earlier failure left; under
  // flush_mu_.
  void DeleteRecords(std::vector<std::string> keys);
  // Tells of a failed write to the window file once, and once of the next success.
  void WriteDone(const Status& st);

  ManagerOptions options_;
  // Request threads read it through a per-thread copy of the reference: they never contend.
  base::Published<Snapshot> snap_;

  Memcache memcache_;
  RateLimiter limiter_;
  std::unique_ptr<WindowFile> window_file_;
  // Serialises FlushOnce and PurgeDeprecated: the window file takes one writer at a time, and a
  // flush reads keys that another flush's clean-up would free.
  std::mutex flush_mu_;
  // Keys whose records could not be deleted yet (guarded by flush_mu_), and whether the last
  // write to the window file failed: a failure is told once, and when writes work again.
  std::vector<std::string> pending_deletes_;
  bool writes_failing_ = false;
  std::unique_ptr<SqliteStore> store_;
  std::mutex write_mu_;  // serialises the management writes from store write through rebuild

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread flusher_;
  bool started_ = false;
};

}  // namespace vigil::l7prot
