/*
 * Keeps counters and texts per collection and key, spread over shards that are locked separately.
 * Set, Sum and SetTTL go through WithRecordForWrite, which finds or creates the record and runs
 * their change under its lock; Get, All and Remove look the record up themselves and never create
 * one. The lock order is the shard's table first, then the record. Sweep takes each table
 * exclusively to drop what has expired, driven once a second by CleanupLoop until Close stops it.
 */
#include "internal/modsecurity/persistence_store.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "pkg/base/text.h"

namespace vigil::modsecurity {
namespace {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Go's int64 arithmetic wraps; so does ours, without signed-overflow UB.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

std::string RecordKey(std::string_view collection, std::string_view key) {
  std::string out;
  out.reserve(collection.size() + 1 + key.size());
  out.append(collection).push_back('_');
  out.append(key);
  return out;
}

// Set accepts any spelling of the name, while Get knows only the upper-case one: "timeout" can set
// the lifetime but not read it back.
bool EqualsUpperTimeout(std::string_view name) { return base::AsciiEqualFold(name, "TIMEOUT"); }

}  // namespace

InMemoryPersistenceEngine::InMemoryPersistenceEngine() : InMemoryPersistenceEngine(Options{}) {}

InMemoryPersistenceEngine::InMemoryPersistenceEngine(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(SystemNow)),
      default_ttl_(options.default_ttl),
      seed_(std::random_device{}() | (uint64_t{std::random_device{}()} << 32)),
      shards_(std::make_unique<Shard[]>(kShards)) {
  // Started in the body, when all members the thread uses have been built.
  if (options.start_cleanup) {
    cleanup_ = std::jthread([this](std::stop_token st) { CleanupLoop(st); });
  }
}

InMemoryPersistenceEngine::~InMemoryPersistenceEngine() { Close(); }

InMemoryPersistenceEngine::Shard& InMemoryPersistenceEngine::ShardFor(std::string_view record_key) {
  // Keys come from requests: mix a per-process seed in so that clients cannot aim at one shard.
  uint64_t h = std::hash<std::string_view>{}(record_key) ^ seed_;
  // The modulo by 1024 keeps only the low ten bits. Without this mixing, keys whose hashes agree
  // in those bits would share a shard under any seed; the shifts and the multiplication let the
  // upper bits decide too.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return shards_[h % kShards];
}

// Tries the common case first: an existing record needs only the shared table lock plus its own
// exclusive lock, so writers to other records of the shard go on. A missing record needs the
// exclusive table lock. `fn` runs once with locks held and must not call back into the store. The
// deduced return type requires this definition to stand before its callers.
template <typename Fn>
auto InMemoryPersistenceEngine::WithRecordForWrite(std::string_view collection,
                                                   std::string_view key, Fn&& fn) {
  const std::string record_key = RecordKey(collection, key);
  Shard& s = ShardFor(record_key);
  {
    std::shared_lock table(s.mu);
    if (auto it = s.records.find(record_key); it != s.records.end()) {
      std::unique_lock lock(it->second.mu);
      return fn(it->second);
    }
  }
  const int64_t now = clock_();
  // Another thread may have added the record between the release of the shared lock and this
  // point, so the insert below has to accept an existing one.
  std::unique_lock table(s.mu);
  // The first record stored under the key wins.
  auto [it, inserted] = s.records.try_emplace(record_key);
  Record& r = it->second;
  // A new record keeps is_new true and a counter of 0 until TouchLocked runs, so setting only its
  // lifetime does not count as an update.
  if (inserted) {
    r.create_time = now;
    r.last_update_time = now;
    r.timeout_duration = default_ttl_;
    r.timeout = WrapAdd(now, default_ttl_);
    r.key = std::string(key);
  }
  // The table is locked exclusively: no other thread holds this record.
  return fn(r);
}

// The caller must hold the record exclusively. Each update restarts the lifetime: with a duration
// of 60, an update at 1010 moves the time-out to 1070.
void InMemoryPersistenceEngine::TouchLocked(Record& r, int64_t now) {
  r.is_new = false;
  r.last_update_time = now;
  r.update_counter = WrapAdd(r.update_counter, 1);
  r.timeout = WrapAdd(now, r.timeout_duration);
  // Skips a zero or negative age, which also avoids dividing by zero. The division drops the
  // fraction: 2 updates in 2 seconds give 1, 1 update in 3 seconds gives 0.
  if (now - r.create_time > 0) r.update_rate = r.update_counter / (now - r.create_time);
}

Result<std::string> InMemoryPersistenceEngine::Get(std::string_view collection,
                                                   std::string_view key, std::string_view name) {
  const std::string record_key = RecordKey(collection, key);
  Shard& s = ShardFor(record_key);
  std::shared_lock table(s.mu);
  auto rit = s.records.find(record_key);
  if (rit == s.records.end()) return std::string();
  const Record& r = rit->second;
  std::shared_lock lock(r.mu);
  // Special names are tested before the variables, so a variable stored under "KEY" cannot be read
  // here.
  if (name == "KEY") return r.key;
  if (name == "IS_NEW") return std::string(r.is_new ? "1" : "0");
  if (name == "TIMEOUT") return std::to_string(r.timeout);
  if (name == "CREATE_TIME") return std::to_string(r.create_time);
  if (name == "UPDATE_RATE") return std::to_string(r.update_rate);
  if (name == "UPDATE_COUNTER") return std::to_string(r.update_counter);
  if (name == "LAST_UPDATE_TIME") return std::to_string(r.last_update_time);
  auto it = r.data.find(std::string(name));
  if (it == r.data.end()) return std::string();
  const Value& v = it->second;
  // An expiry of 1010 hides the variable from 1010 on, though it stays in the map until a later
  // sweep. The record's own time-out is not checked: a record past it is served until Sweep drops
  // it.
  if (v.expires_at != 0 && clock_() >= v.expires_at) return std::string();
  return v.Text();
}

Status InMemoryPersistenceEngine::Set(std::string_view collection, std::string_view key,
                                      std::string_view name, std::string_view value) {
  if (EqualsUpperTimeout(name)) {
    auto ttl = base::ParseInt(value, 10, 64);
    if (!ttl) return Failf("invalid timeout value: {}", value);  // not even a new record
    return WithRecordForWrite(collection, key, [&](Record& r) -> Status {
      r.timeout_duration = *ttl;
      r.timeout = WrapAdd(clock_(), *ttl);
      return {};
    });
  }
  return WithRecordForWrite(collection, key, [&](Record& r) -> Status {
    const int64_t now = clock_();
    // Replaces the whole value, so an expiry given earlier by SetTTL is gone as well.
    r.data.insert_or_assign(std::string(name), Value{.text = std::string(value)});
    TouchLocked(r, now);
    return {};
  });
}

Status InMemoryPersistenceEngine::Sum(std::string_view collection, std::string_view key,
                                      std::string_view name, int64_t amount) {
  return WithRecordForWrite(collection, key, [&](Record& r) -> Status {
    const int64_t now = clock_();
    int64_t base = 0;
    auto it = r.data.find(std::string(name));
    if (it != r.data.end()) {
      const Value& v = it->second;
      const bool live = v.expires_at == 0 || now < v.expires_at;
      // A text stored by Set is not parsed: it counts as 0.
      if (live && v.is_int) base = v.number;
      // The new value has no expiry, so a sum also ends the one set before; SetTTL must be called
      // again to keep a limit.
      it->second = Value{.is_int = true, .number = WrapAdd(base, amount)};
    } else {
      r.data.emplace(std::string(name), Value{.is_int = true, .number = WrapAdd(base, amount)});
    }
    TouchLocked(r, now);
    return {};
  });
}

Status InMemoryPersistenceEngine::SetTTL(std::string_view collection, std::string_view key,
                                         std::string_view name, int64_t seconds) {
  return WithRecordForWrite(collection, key, [&](Record& r) -> Status {
    auto it = r.data.find(std::string(name));
    if (it == r.data.end()) return {};
    const int64_t at = WrapAdd(clock_(), seconds);
    it->second.expires_at = at;
    // The bound is only ever lowered here. Moving an expiry later leaves it too early, which costs
    // one extra scan in the clean-up but never misses a variable.
    if (at != 0) r.next_var_expiry = std::min(r.next_var_expiry, at);
    return {};
  });
}

Status InMemoryPersistenceEngine::Remove(std::string_view collection, std::string_view key,
                                         std::string_view name) {
  const std::string record_key = RecordKey(collection, key);
  Shard& s = ShardFor(record_key);
  // The shared table lock is enough because only the record's content changes. The record itself
  // stays, even with no variables left, until its time-out.
  std::shared_lock table(s.mu);
  auto rit = s.records.find(record_key);
  if (rit == s.records.end()) return {};
  std::unique_lock lock(rit->second.mu);
  rit->second.data.erase(std::string(name));
  return {};
}

Result<std::map<std::string, std::string>> InMemoryPersistenceEngine::All(
    std::string_view collection, std::string_view key) {
  std::map<std::string, std::string> out;
  const std::string record_key = RecordKey(collection, key);
  Shard& s = ShardFor(record_key);
  std::shared_lock table(s.mu);
  auto rit = s.records.find(record_key);
  if (rit == s.records.end()) return out;
  const Record& r = rit->second;
  std::shared_lock lock(r.mu);
  const int64_t now = clock_();
  for (const auto& [name, v] : r.data) {
    if (v.expires_at != 0 && !(now < v.expires_at)) continue;
    out[name] = v.Text();
  }
  // Written after the variables so that the special names win over variables of the same name.
  out["CREATE_TIME"] = std::to_string(r.create_time);
  out["LAST_UPDATE_TIME"] = std::to_string(r.last_update_time);
  out["TIMEOUT"] = std::to_string(r.timeout);
  out["KEY"] = r.key;
  out["UPDATE_COUNTER"] = std::to_string(r.update_counter);
  out["UPDATE_RATE"] = std::to_string(r.update_rate);
  out["IS_NEW"].assign(1, r.is_new ? '1' : '0');
  return out;
}

// Erases and finds the next expiry in one pass; the caller holds the table exclusively. With
// expiries 1010, 1100 and 1200 at time 1050, the first is dropped and the bound becomes 1100.
void InMemoryPersistenceEngine::DropExpiredVariables(Record& r, int64_t now) {
  int64_t next = kNoExpiry;
  std::erase_if(r.data, [&](const auto& kv) {
    const int64_t at = kv.second.expires_at;
    if (at == 0) return false;
    if (at < now) return true;
    next = std::min(next, at);
    return false;
  });
  r.next_var_expiry = next;
}

void InMemoryPersistenceEngine::Sweep(int64_t now) {
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    {
      // Every request holds the shard's shared lock while it uses a record, so under the
      // exclusive lock no record is in use: an update either came before this check and pushed
      // the time-out, or comes after the removal and makes a new record.
      std::unique_lock table(s.mu);
      for (auto it = s.records.begin(); it != s.records.end();) {
        Record& r = it->second;
        // Strictly less: a time-out of 1005 survives a sweep at 1005 and goes at 1006.
        if (r.timeout < now) {
          it = s.records.erase(it);
          continue;
        }
        // Most of the work is saved here: the variables are walked only when one of them may have
        // expired.
        if (r.next_var_expiry < now) DropExpiredVariables(r, now);
        ++it;
      }
    }
  }
}

// Locks one shard at a time, so with writers running the sum is not a snapshot of a single moment.
size_t InMemoryPersistenceEngine::RecordCount() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    std::shared_lock lock(s.mu);
    n += s.records.size();
  }
  return n;
}

void InMemoryPersistenceEngine::CleanupLoop(std::stop_token st) {
  std::unique_lock lock(stop_mu_);
  while (!st.stop_requested()) {
    // The predicate is always false, so the wait ends after a second or on a stop request and
    // returns false either way; the next line tells the two apart.
    if (stop_cv_.wait_for(lock, st, std::chrono::seconds(1), [] { return false; })) break;
    if (st.stop_requested()) break;
    lock.unlock();
    Sweep(clock_());
    lock.lock();
  }
}

Status InMemoryPersistenceEngine::Close() {
  // Two threads must not join the same thread at once. After the first join the thread is no
  // longer joinable, so later calls do nothing.
  std::lock_guard guard(close_mu_);
  if (cleanup_.joinable()) {
    // Wakes the waiting loop at once; a sweep already running is finished before the join returns.
    cleanup_.request_stop();
    cleanup_.join();
  }
  return {};
}

Result<InMemoryPersistenceEngine*> GetEngineInstance() {
  // Never destroyed: the clean-up thread may still run at exit when Close was never called.
  static InMemoryPersistenceEngine* const instance = new InMemoryPersistenceEngine();
  return instance;
}

}  // namespace vigil::modsecurity
