#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"

// The layer-7 rate limiter: per-domain and per-client sliding windows with a SQLite rule store.
namespace vigil::l7prot {

// What a decision tells the request server to do.
enum class Action : int32_t { kContinue = 0, kAllow = 1, kDeny = 2, kSplash = 3 };

// "continue", "allow", "deny", "splash", or "unknown" for any other value.
std::string_view ActionName(Action a);

struct Result {
  l7prot::Action Action = l7prot::Action::kContinue;
  std::chrono::nanoseconds Timeframe{0};  // of the deciding rule or defaults
  int64_t RuleID = 0;                     // 0 when the defaults decided
};

// One stored rule. Empty Limit, Timeframe or Action take the defaults' value when compiled. The
// lists are absent (JSON null) when the rule has none of that kind.
struct Rule {
  int64_t ID = 0;
  bool Active = false;
  std::string Label;
  std::string Limit;
  std::string Timeframe;
  std::string Action;
  std::optional<std::vector<std::string>> IPs;
  std::optional<std::vector<std::string>> Domains;
  // Why the stored row could not be read whole (a pattern list that does not decode); empty
  // when it could. Such a rule is left out of matching but can still be listed and deleted.
  std::string LoadError = {};
};

// Settings for requests no rule selects and for the empty fields of rules, stored as given.
struct DefaultsSettings {
  std::string Limit;
  std::string Timeframe;
  std::string Action;
  bool LogEvents = false;
};

struct ServiceSettings {
  bool Enabled = false;
};

// What request threads call.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Counts the request and decides; continue when rate limiting is off.
  virtual vigil::Result<l7prot::Result> Match(const wraps::WrappedRequest& request) = 0;
  // Decides like Match without counting and without looking at the limits.
  virtual l7prot::Result PeekAction(const wraps::WrappedRequest& request) = 0;
};

// What the main loop and the control commands hold; the same object serves as the Limiter.
// Payloads are JSON object texts, validated here with the texts operators see.
class Manager : public Limiter {
 public:
  virtual vigil::Result<Rule> CreateRule(std::string_view payload) = 0;
  virtual vigil::Result<DefaultsSettings> Defaults() = 0;
  virtual Status DeleteRule(int64_t id) = 0;
  // The rule and whether it was found.
  virtual vigil::Result<std::pair<Rule, bool>> GetRule(int64_t id) = 0;
  // All rules in evaluation order (ascending id).
  virtual vigil::Result<std::vector<Rule>> ListRules() = 0;
  virtual vigil::Result<bool> ServiceEnabled() = 0;
  virtual vigil::Result<DefaultsSettings> SetDefaults(std::string_view payload) = 0;
  virtual Status SetServiceEnabled(bool enabled) = 0;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  virtual vigil::Result<Rule> UpdateRule(int64_t id, std::string_view payload) = 0;
};

// Where the manager keeps its files and how it reads the time; the daemon uses the defaults
// (the fixed paths, relocated under VIGILD_ROOT in demos and tests, and the system clock).
struct ManagerOptions {
  std::string data_dir;             // the rule store "l7prot.db"
  std::string window_dir;           // the window-state file "l7prot.db"
  std::string memcache_path;        // the tuning file
  std::function<int64_t()> now_ms;  // Unix milliseconds
};
using ManagerOption = std::function<void(ManagerOptions&)>;

// Builds the manager; no file is touched before Start.
std::shared_ptr<Manager> New(std::vector<ManagerOption> options = {});

// A limit text: an optional "k" (x1000) or "m" (x1000000) suffix, either case, on a decimal
// count; 0 trips on every request.
vigil::Result<int64_t> ParseLimit(std::string_view text);
// An address, or an address and a prefix length.
bool IsIPOrCIDR(std::string_view text);

}  // namespace vigil::l7prot
