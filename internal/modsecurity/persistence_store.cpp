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

bool EqualsUpperTimeout(std::string_view name) { return base::AsciiEqualFold(name, "TIMEOUT"); }

}  // namespace

InMemoryPersistenceEngine::InMemoryPersistenceEngine() : InMemoryPersistenceEngine(Options{}) {}

InMemoryPersistenceEngine::InMemoryPersistenceEngine(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(SystemNow)),
      default_ttl_(options.default_ttl),
      seed_(std::random_device{}() | (uint64_t{std::random_device{}()} << 32)) {
  if (options.start_cleanup) {
    cleanup_ = std::jthread([this](std::stop_token st) { CleanupLoop(st); });
  }
}

InMemoryPersistenceEngine::~InMemoryPersistenceEngine() { Close(); }

InMemoryPersistenceEngine::Shard& InMemoryPersistenceEngine::ShardFor(std::string_view record_key) {
  // Keys come from requests: mix a per-process seed in so that clients cannot aim at one shard.
  uint64_t h = std::hash<std::string_view>{}(record_key) ^ seed_;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return shards_[h % kShards];
}

std::shared_ptr<InMemoryPersistenceEngine::Record> InMemoryPersistenceEngine::Find(
    std::string_view record_key) {
  Shard& s = ShardFor(record_key);
  std::shared_lock lock(s.mu);
  auto it = s.records.find(std::string(record_key));
  if (it == s.records.end()) return nullptr;
  return it->second;
}

std::shared_ptr<InMemoryPersistenceEngine::Record> InMemoryPersistenceEngine::FindOrCreate(
    const std::string& record_key, std::string_view key) {
  Shard& s = ShardFor(record_key);
  {
    std::shared_lock lock(s.mu);
    auto it = s.records.find(record_key);
    if (it != s.records.end()) return it->second;
  }
  const int64_t now = clock_();
  auto r = std::make_shared<Record>();
  r->create_time = now;
  r->last_update_time = now;
  r->timeout_duration = default_ttl_;
  r->timeout = WrapAdd(now, default_ttl_);
  r->key = std::string(key);
  r->record_key = record_key;
  std::unique_lock lock(s.mu);
  // The first record stored under the key wins.
  auto [it, inserted] = s.records.try_emplace(record_key, std::move(r));
  return it->second;
}

template <typename Fn>
auto InMemoryPersistenceEngine::WithRecordForWrite(std::string_view collection,
                                                   std::string_view key, Fn&& fn) {
  const std::string record_key = RecordKey(collection, key);
  for (;;) {
    std::shared_ptr<Record> r = FindOrCreate(record_key, key);
    std::unique_lock lock(r->mu);
    if (r->removed) continue;  // dropped by the clean-up meanwhile: use the new record
    return fn(*r);
  }
}

void InMemoryPersistenceEngine::TouchLocked(Record& r, int64_t now) {
  r.is_new = false;
  r.last_update_time = now;
  r.update_counter = WrapAdd(r.update_counter, 1);
  r.timeout = WrapAdd(now, r.timeout_duration);
  if (now - r.create_time > 0) r.update_rate = r.update_counter / (now - r.create_time);
}

Result<std::string> InMemoryPersistenceEngine::Get(std::string_view collection,
                                                   std::string_view key, std::string_view name) {
  std::shared_ptr<Record> r = Find(RecordKey(collection, key));
  if (!r) return std::string();
  std::shared_lock lock(r->mu);
  if (r->removed) return std::string();
  if (name == "KEY") return r->key;
  if (name == "IS_NEW") return std::string(r->is_new ? "1" : "0");
  if (name == "TIMEOUT") return std::to_string(r->timeout);
  if (name == "CREATE_TIME") return std::to_string(r->create_time);
  if (name == "UPDATE_RATE") return std::to_string(r->update_rate);
  if (name == "UPDATE_COUNTER") return std::to_string(r->update_counter);
  if (name == "LAST_UPDATE_TIME") return std::to_string(r->last_update_time);
  auto it = r->data.find(std::string(name));
  if (it == r->data.end()) return std::string();
  const Value& v = it->second;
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
    if (it != r.data.end()) it->second.expires_at = WrapAdd(clock_(), seconds);
    return {};
  });
}

Status InMemoryPersistenceEngine::Remove(std::string_view collection, std::string_view key,
                                         std::string_view name) {
  std::shared_ptr<Record> r = Find(RecordKey(collection, key));
  if (!r) return {};
  std::unique_lock lock(r->mu);
  r->data.erase(std::string(name));
  return {};
}

Result<std::map<std::string, std::string>> InMemoryPersistenceEngine::All(
    std::string_view collection, std::string_view key) {
  std::map<std::string, std::string> out;
  std::shared_ptr<Record> r = Find(RecordKey(collection, key));
  if (!r) return out;
  std::shared_lock lock(r->mu);
  if (r->removed) return out;
  const int64_t now = clock_();
  for (const auto& [name, v] : r->data) {
    if (v.expires_at != 0 && !(now < v.expires_at)) continue;
    out[name] = v.Text();
  }
  out["CREATE_TIME"] = std::to_string(r->create_time);
  out["LAST_UPDATE_TIME"] = std::to_string(r->last_update_time);
  out["TIMEOUT"] = std::to_string(r->timeout);
  out["KEY"] = r->key;
  out["UPDATE_COUNTER"] = std::to_string(r->update_counter);
  out["UPDATE_RATE"] = std::to_string(r->update_rate);
  out["IS_NEW"].assign(1, r->is_new ? '1' : '0');
  return out;
}

void InMemoryPersistenceEngine::Sweep(int64_t now) {
  std::vector<std::shared_ptr<Record>> snapshot;
  std::vector<std::shared_ptr<Record>> expired;
  for (Shard& s : shards_) {
    snapshot.clear();
    expired.clear();
    {
      std::shared_lock lock(s.mu);
      snapshot.reserve(s.records.size());
      for (const auto& [rk, r] : s.records) snapshot.push_back(r);
    }
    // One record lock at a time, never under the table lock, so requests keep going.
    for (auto& r : snapshot) {
      std::unique_lock lock(r->mu);
      if (r->timeout < now) {
        expired.push_back(std::move(r));
        continue;
      }
      std::erase_if(r->data, [now](const auto& kv) {
        return kv.second.expires_at != 0 && kv.second.expires_at < now;
      });
    }
    if (expired.empty()) continue;
    // Remove under the table lock, re-checking the time-out under the record lock: an update
    // that won the race pushed the time-out and keeps the record.
    std::unique_lock table(s.mu);
    for (auto& r : expired) {
      std::unique_lock lock(r->mu);
      if (r->timeout >= now) continue;
      auto it = s.records.find(r->record_key);
      if (it != s.records.end() && it->second == r) s.records.erase(it);
      r->removed = true;
    }
  }
}

size_t InMemoryPersistenceEngine::RecordCount() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.records.size();
  }
  return n;
}

void InMemoryPersistenceEngine::CleanupLoop(std::stop_token st) {
  std::unique_lock lock(stop_mu_);
  while (!st.stop_requested()) {
    if (stop_cv_.wait_for(lock, st, std::chrono::seconds(1), [] { return false; })) break;
    if (st.stop_requested()) break;
    lock.unlock();
    Sweep(clock_());
    lock.lock();
  }
}

Status InMemoryPersistenceEngine::Close() {
  std::lock_guard guard(close_mu_);
  if (cleanup_.joinable()) {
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
