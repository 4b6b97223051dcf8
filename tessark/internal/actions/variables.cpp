// Variable and collection actions: setvar, expirevar, initcol and setenv, and the engine's own
// environment that setenv writes.

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/text.h"
#include "tessark/collection.h"
#include "tessark/collections.h"
#include "tessark/internal/actions/action_kinds.h"
#include "tessark/internal/actions/actions.h"
#include "tessark/macro.h"
#include "tessark/text.h"
#include "tessark/transaction_variables.h"

// Lets rules write variables, set their lifetime, open persistent collections and define
// environment entries. Init cuts the argument into a collection or name, a key and a value, and
// compiles the parts that may hold macros; Evaluate expands those against the current transaction
// and writes the result. Collections are reached through the transaction and tested for the kind
// needed, with a mismatch logged and nothing written. Environment entries go both to the
// transaction and to a process-wide map behind a lock, which ChildEnvironment merges over a
// snapshot of the process environment.
extern char** environ;

namespace tessark::actions {
namespace {

using vigil::Fail;
using vigil::Failf;
using vigil::Status;

// Names are in upper case, so callers convert the written collection with ToUpper before
// comparing. TX is the one entry that the persistent list below lacks.
constexpr std::array<std::string_view, 6> kEditable = {"TX",       "USER",    "GLOBAL",
                                                       "RESOURCE", "SESSION", "IP"};
constexpr std::array<std::string_view, 5> kPersistent = {"USER", "SESSION", "IP", "RESOURCE",
                                                         "GLOBAL"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto x : list) {
    if (x == s) return true;
  }
  return false;
}

template <size_t N>
std::string Joined(const std::array<std::string_view, N>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// Go's int64 arithmetic wraps.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is made unsigned and converted back: the
  // largest int64 plus 1 gives the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Cuts at the first c and drops it. The found flag tells `name=` from `name`, since both give an
// empty second part. The results are views into s and stay valid only as long as its text does.
std::pair<std::string_view, std::string_view> CutAt(std::string_view s, char c, bool& found) {
  size_t i = s.find(c);
  found = i != std::string_view::npos;
  if (!found) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

class SetVar final : public Action {
 public:
  // For `tx.score=+5` the collection is `tx`, the key `score` and the value `+5`. The sign is kept
  // as text, because whether it means arithmetic is decided after expansion.
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    if (arg.front() == '!') {
      remove_ = true;
      arg.remove_prefix(1);
    }
    bool has_value = false, has_dot = false;
    // The `=` is cut before the dot, so dots in the value do no harm: `tx.host=a.b` has the key
    // `host`. Only the first dot of the name separates, so `tx.a.b=1` has the key `a.b`.
    auto [name, value] = CutAt(arg, '=', has_value);
    auto [coll, key] = CutAt(name, '.', has_dot);
    if (!Contains(kEditable, ToUpper(coll))) {
      return Failf("setvar: invalid editable collection, supported collections are: {}",
                   Joined(kEditable));
    }
    std::string_view trimmed_key = vigil::base::TrimSpace(key);
    if (trimmed_key.empty()) return Fail("invalid arguments, expected syntax {key}={value}");
    auto v = variables::Parse(coll);
    if (!v) return Fail(v.error());
    collection_ = *v;
    auto k = Macro::New(trimmed_key);
    if (!k) return Fail(k.error());
    key_ = *k;
    // Most keys name no variable: folded once here instead of at every match.
    if (key_->IsLiteral()) {
      literal_key_ = ToLower(key_->String());
      literal_lookup_ = collections::FoldKey(*literal_key_);
      literal_hash_ = collections::KeyHash(literal_lookup_);
    }
    // Without "=" the variable is set to "1", as rule sets written for this language expect.
    if (!has_value && !remove_) value = "1";
    // Skipped only for a removal without `=`, which leaves value_ null. A removal that does carry
    // a value still compiles it, though Evaluate only logs it.
    if (has_value || !remove_) {
      auto m = Macro::New(value);
      if (!m) return Fail(m.error());
      value_ = *m;
    }
    return {};
  }

  void Evaluate(const RuleMetadata& rule, TransactionState& tx) const override {
    // Per-thread buffers: setvar runs for most rules that match, and never recursively.
    thread_local std::string expanded_buffer, key_buffer, value;
    std::string_view expanded = key_->String();
    std::string_view key = literal_key_ ? std::string_view(*literal_key_) : std::string_view();
    // A key with macros can differ per transaction, so it is expanded and lower-cased on each run.
    // The log shows the expanded spelling, while the collection gets the lower-case one.
    if (!literal_key_) {
      key_->ExpandTo(tx, expanded_buffer);
      ToLowerInto(expanded_buffer, key_buffer);
      expanded = expanded_buffer;
      key = key_buffer;
    }
    if (value_) {
      value_->ExpandTo(tx, value);
    } else {
      // The buffer outlives the call, so without this a removal would log the value left by an
      // earlier setvar on the same thread.
      value.clear();
    }
    const auto& log = tx.DebugLogger();
    log.Debug()
        .Str("var_key", expanded)
        .Str("var_value", value)
        .Int("rule_id", rule.ID())
        .Msg("Action SetVar evaluated");
    collection::Collection* c = tx.Collection(collection_);
    if (c == nullptr) {
      log.Error().Msg("setvar: collection is not a supported editable type (Persistent or Map)");
      return;
    }
    // Persistent is tried first, then Map; a collection that is neither reaches the error at the
    // end.
    if (collection::Persistent* p = c->AsPersistent()) {
      log.Debug().Msg("Handling setvar for a Persistent collection");
      if (remove_) {
        p->Remove(key);
      } else if (auto n = SignedAmount(value)) {
        // Sum receives the signed amount, so the current value is not read here as it is in the
        // Map branch. Text such as `+abc` has no amount and is stored as a plain string below.
        p->Sum(key, *n);
      } else {
        p->SetOne(key, value);
      }
      return;
    }
    if (collection::Map* m = c->AsMap()) {
      log.Debug().Msg("Handling setvar for a Map collection");
      if (remove_) {
        m->Remove(key);
        return;
      }
      // Arithmetic on a map: with `10` stored, `+5` stores `15` and `-3` stores `7`. A value
      // without a sign replaces what is there.
      if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        std::string_view rest = std::string_view(value).substr(1);
        auto d = vigil::base::ParseInt(rest, 10, 64);
        if (!d) {
          // A signed value that is no number is normally stored as written, so `-abc` becomes the
          // text `-abc`. The exception is a remainder starting with `tx.`, which is logged as an
          // error and leaves the variable alone.
          if (rest.size() >= 3 && rest.starts_with("tx.")) {
            log.Error().Str("var_value", value).Int("rule_id", rule.ID()).Err(d.error()).Msg(value);
            return;
          }
          SetOne(*m, key, value);
          return;
        }
        // The precomputed key and hash go with literal_key_ only; an expanded key needs the
        // ordinary lookup.
        const std::string* current =
            literal_key_ ? m->FirstFolded(literal_lookup_, literal_hash_) : m->First(key);
        // A missing or empty variable counts as 0, so the first `+5` stores `5`.
        int64_t cur = 0;
        if (current != nullptr && !current->empty()) {
          auto c2 = vigil::base::ParseInt(*current, 10, 64);
          if (!c2) {
            log.Error()
                .Str("var_value", *current)
                .Int("rule_id", rule.ID())
                .Err(c2.error())
                .Msg("Invalid value");
            // Existing text that is no number is kept instead of being overwritten by the amount.
            return;
          }
          cur = *c2;
        }
        const int64_t delta =
            value.front() == '+' ? *d : -static_cast<int64_t>(static_cast<uint64_t>(*d));
        SetOne(*m, key, std::to_string(WrapAdd(cur, delta)));
        return;
      }
      SetOne(*m, key, value);
      return;
    }
    log.Error().Msg("setvar: collection is not a supported editable type (Persistent or Map)");
  }

  ActionType Type() const override { return ActionType::kNondisruptive; }

 private:
  // Picks the lookup that matches the kind of key. When literal_key_ is set, key must be that same
  // text, since the stored lookup key and hash were computed from it.
  void SetOne(collection::Map& m, std::string_view key, std::string_view value) const {
    if (literal_key_) {
      m.SetOneFolded(key, literal_lookup_, literal_hash_, value);
    } else {
      m.SetOne(key, value);
    }
  }

  // "+n" or "-n" with a decimal n: the signed amount.
  static std::optional<int64_t> SignedAmount(std::string_view v) {
    // The sign is required: `5` gives no amount and so replaces the variable, while `+5` adds to
    // it.
    if (v.empty() || (v.front() != '+' && v.front() != '-')) return std::nullopt;
    auto n = vigil::base::ParseInt(v.substr(1), 10, 64);
    if (!n) return std::nullopt;
    return v.front() == '+' ? *n : -static_cast<int64_t>(static_cast<uint64_t>(*n));
  }

  RuleVariable collection_ = RuleVariable::kUnknown;
  std::shared_ptr<const Macro> key_;
  // Null only for a removal written without `=`.
  std::shared_ptr<const Macro> value_;
  // The key folded to lower case when it names no variable, with its lookup key and hash.
  std::optional<std::string> literal_key_;
  // Meaningful only while literal_key_ is set, as is the hash below.
  std::string literal_lookup_;
  size_t literal_hash_ = 0;
  bool remove_ = false;
};

class ExpireVar final : public Action {
 public:
  // Expects `collection.key=seconds-like number`, for example `session.attempts=300`, cut in the
  // same order as in setvar. The number is trimmed, must fit 32 bits and must be above 0.
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    bool has_ttl = false, has_dot = false;
    auto [name, ttl] = CutAt(arg, '=', has_ttl);
    auto [coll, key] = CutAt(name, '.', has_dot);
    if (!Contains(kEditable, ToUpper(coll))) {
      return Failf("invalid collection, supported collections are: {}", Joined(kEditable));
    }
    std::string_view trimmed_key = vigil::base::TrimSpace(key);
    if (trimmed_key.empty()) {
      return Fail("invalid arguments, expected syntax {action}:{key}={value}");
    }
    auto v = variables::Parse(coll);
    if (!v) return Fail(v.error());
    collection_ = *v;
    auto k = Macro::New(trimmed_key);
    if (!k) return Fail(k.error());
    key_ = *k;
    if (!has_ttl) return Fail("missing TTL value");
    auto n = vigil::base::ParseInt(vigil::base::TrimSpace(ttl), 10, 32);
    if (!n || *n <= 0) return Fail("invalid TTL, must be a positive integer");
    ttl_ = static_cast<int>(*n);
    return {};
  }

  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    collection::Collection* c = tx.Collection(collection_);
    // Init accepts the same names as setvar, TX among them, but a lifetime can only be set on a
    // persistent collection. This is therefore checked again on the actual object.
    collection::Persistent* p = c != nullptr ? c->AsPersistent() : nullptr;
    if (p == nullptr) {
      tx.DebugLogger().Error().Msg("collection in expirevar is not editable");
      return;
    }
    // The key keeps its case here, unlike setvar's.
    p->SetTTL(key_->Expand(tx), ttl_);
  }

  ActionType Type() const override { return ActionType::kNondisruptive; }

 private:
  RuleVariable collection_ = RuleVariable::kUnknown;
  std::shared_ptr<const Macro> key_;
  int ttl_ = 0;
};

class InitCol final : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    bool found = false;
    auto [coll, key] = CutAt(arg, '=', found);
    if (!found) return Fail("invalid arguments, expected syntax {action}:{key}={value}");
    auto v = variables::Parse(coll);
    if (!v) return Failf("initcol: collection {} is not valid", coll);
    // The test uses the name that variables::Name returns, not the rule's spelling, so no
    // upper-casing is needed before the comparison.
    if (!Contains(kPersistent, variables::Name(*v))) {
      return Failf("initcol: collection {} is not persistent", variables::Name(*v));
    }
    collection_ = *v;
    auto k = Macro::New(key);
    if (!k) return Fail(k.error());
    key_ = *k;
    return {};
  }

  void Evaluate(const RuleMetadata&, TransactionState& tx) const override {
    // Expanded on each run, so a key built from request data can open a different record for each
    // transaction.
    const std::string key = key_->Expand(tx);
    tx.DebugLogger()
        .Debug()
        .Str("collection", variables::Name(collection_))
        .Str("key", key)
        .Msg("initcol: initializing collection");
    collection::Collection* c = tx.Collection(collection_);
    collection::Persistent* p = c != nullptr ? c->AsPersistent() : nullptr;
    if (p == nullptr) {
      tx.DebugLogger()
          .Error()
          .Str("collection", variables::Name(collection_))
          .Msg("initcol: collection is not a persistent collection");
      return;
    }
    p->Init(key);
  }

  ActionType Type() const override { return ActionType::kNondisruptive; }

 private:
  RuleVariable collection_ = RuleVariable::kUnknown;
  std::shared_ptr<const Macro> key_;
};

class SetEnvAction final : public Action {
 public:
  Status Init(RuleBuilder&, std::string_view arg) override {
    if (arg.empty()) return Fail("missing arguments");
    bool found = false;
    auto [name, value] = CutAt(arg, '=', found);
    if (!found) return Fail("invalid arguments, expected syntax {action}:{key}={value}");
    if (name.empty()) return Fail("missing env key");
    if (value.empty()) return Fail("missing env value");
    name_ = std::string(name);
    auto m = Macro::New(value);
    if (!m) return Fail(m.error());
    value_ = *m;
    return {};
  }

  void Evaluate(const RuleMetadata& rule, TransactionState& tx) const override {
    const std::string value = value_->Expand(tx);
    // Environment entries are C strings, so an embedded NUL would cut the entry short for a child
    // process. Such a pair is logged and kept out of the shared map.
    if (name_.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      tx.DebugLogger()
          .Error()
          .Int("rule_id", rule.ID())
          .Err(vigil::Error("setenv: invalid argument"))
          .Msg("Failed to set the env variable for rule");
    } else {
      SetEnv(name_, value);
    }
    // Runs on both paths, so later rules in this transaction see the value even when the shared
    // map refused it.
    tx.Variables().Env().Set(name_, {value});
  }

  ActionType Type() const override { return ActionType::kNondisruptive; }

 private:
  std::string name_;
  std::shared_ptr<const Macro> value_;
};

// Process-wide overrides: mu guards values, shared for reading and exclusive for writing. The
// transparent comparator allows lookups by string_view without building a string.
struct Environment {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

Environment& Env() {
  // Created on first use, which the language makes thread-safe, and never deleted, so threads
  // still running at exit do not meet a destroyed lock or map.
  static Environment* const env = new Environment();
  return *env;
}

}  // namespace

std::unique_ptr<Action> NewSetVar() { return std::make_unique<SetVar>(); }
std::unique_ptr<Action> NewExpireVar() { return std::make_unique<ExpireVar>(); }
std::unique_ptr<Action> NewInitCol() { return std::make_unique<InitCol>(); }
std::unique_ptr<Action> NewSetEnv() { return std::make_unique<SetEnvAction>(); }

void SetEnv(std::string_view name, std::string_view value) {
  Environment& env = Env();
  std::unique_lock lock(env.mu);
  // The last write wins: a later transaction's value replaces an earlier one and stays for the
  // life of the process.
  env.values.insert_or_assign(std::string(name), std::string(value));
}

std::vector<std::string> ChildEnvironment() {
  // The process environment as it was at the first call: request threads never read the live
  // one, which libc does not guard against concurrent changes.
  static const std::vector<std::string> base = [] {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }();
  Environment& env = Env();
  std::shared_lock lock(env.mu);
  std::vector<std::string> out;
  out.reserve(base.size() + env.values.size());
  for (const std::string& entry : base) {
    // An entry without `=` is taken whole as its name, because substr accepts npos.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Overridden names are left out here and appended below, so a name occurs once: with `LANG=C`
    // in the snapshot and LANG set to `en`, only `LANG=en` is returned.
    if (env.values.contains(name)) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : env.values) out.push_back(k + "=" + v);
  return out;
}

}  // namespace tessark::actions
