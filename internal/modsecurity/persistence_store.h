#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"

// The process-wide in-memory store behind the rule engine's persistent collections (IP, SESSION,
// USER, GLOBAL, RESOURCE). It outlives every rebuild of the engine instance, so per-client
// counters survive a reload but not a restart. A background task drops expired records and
// variables once a second.
namespace vigil::modsecurity {

class InMemoryPersistenceEngine {
 public:
  // Unix time in whole seconds; injected so that tests can move time without sleeping.
  using Clock = std::function<int64_t()>;

  static constexpr int64_t kDefaultTTL = 3600;

  struct Options {
    Clock clock = {};  // defaults to the system clock
    int64_t default_ttl = kDefaultTTL;
    bool start_cleanup = true;  // run the 1-second clean-up task
  };

  InMemoryPersistenceEngine();
  explicit InMemoryPersistenceEngine(Options options);
  ~InMemoryPersistenceEngine();
  InMemoryPersistenceEngine(const InMemoryPersistenceEngine&) = delete;
  InMemoryPersistenceEngine& operator=(const InMemoryPersistenceEngine&) = delete;

  // The value of a special name (KEY, IS_NEW, TIMEOUT, CREATE_TIME, UPDATE_RATE, UPDATE_COUNTER,
  // LAST_UPDATE_TIME, exact spelling) or of a live variable; "" when absent or expired.
  Result<std::string> Get(std::string_view collection, std::string_view key, std::string_view name);
  // TIMEOUT (any case) sets the record's lifetime; any other name stores a text value.
  Status Set(std::string_view collection, std::string_view key, std::string_view name,
             std::string_view value);
  // Adds an amount to a live integer value (a missing or text value counts as 0).
  Status Sum(std::string_view collection, std::string_view key, std::string_view name,
             int64_t amount);
  // Gives an existing variable an expiry `seconds` from now.
  Status SetTTL(std::string_view collection, std::string_view key, std::string_view name,
                int64_t seconds);
  Status Remove(std::string_view collection, std::string_view key, std::string_view name);
  // Every live variable plus the special names; empty for a missing record.
  Result<std::map<std::string, std::string>> All(std::string_view collection, std::string_view key);
  // Stops the clean-up task and waits for it. Safe to call more than once.
  Status Close();

  // One clean-up round at the given time (what the background task runs every second).
  void Sweep(int64_t now);
  // Number of records held (for tests and benchmarks).
  size_t RecordCount() const;

 private:
  struct Value {
    bool is_int = false;  // written by Sum; otherwise a text written by Set
    int64_t number = 0;
    std::string text = {};
    int64_t expires_at = 0;  // 0: never
    std::string Text() const { return is_int ? std::to_string(number) : text; }
  };
  static constexpr int64_t kNoExpiry = INT64_MAX;
  // One record, stored in its shard's table node. Request threads use it only while holding the
  // shard's shared lock, so the clean-up, which holds the shard's exclusive lock, sees no record
  // in use and can drop an expired one without losing an update that raced with it.
  struct Record {
    // First, so that the clean-up's check reads the node's first cache line only.
    int64_t timeout = 0;
    // No variable expires before this (it may be earlier than the true earliest after a value
    // was overwritten or removed; the clean-up then recomputes it).
    int64_t next_var_expiry = kNoExpiry;
    mutable std::shared_mutex mu;
    int64_t create_time = 0;
    int64_t last_update_time = 0;
    int64_t timeout_duration = 0;
    int64_t update_counter = 0;
    int64_t update_rate = 0;
    bool is_new = true;
    std::string key;
    std::unordered_map<std::string, Value> data;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::pmr::unordered_map<std::string, Record, KeyHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mu;
    // A shard's records sit together in memory: the clean-up walks them with few cache and TLB
    // misses, and dropping one is cheap. Used only under `mu` held exclusively (inserts and the
    // clean-up).
    std::pmr::unsynchronized_pool_resource pool;
    Table records{&pool};
  };
  // Many small shards: the clean-up holds one shard's lock at a time, so a request waits at most
  // for the pass over about a thousand records of a million.
  static constexpr size_t kShards = 1024;

  Shard& ShardFor(std::string_view record_key);
  // Runs `fn` on the record (created when missing) under its write lock.
  template <typename Fn>
  auto WithRecordForWrite(std::string_view collection, std::string_view key, Fn&& fn);
  void TouchLocked(Record& r, int64_t now);
  static void DropExpiredVariables(Record& r, int64_t now);
  void CleanupLoop(std::stop_token st);

  Clock clock_;
  int64_t default_ttl_;
  uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
  std::mutex stop_mu_;
  std::mutex close_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread cleanup_;
};

// The engine's persistence provider: the one process-wide store, created on the first call with
// its clean-up task running and never destroyed (the task may still run at process exit).
Result<InMemoryPersistenceEngine*> GetEngineInstance();

}  // namespace vigil::modsecurity
