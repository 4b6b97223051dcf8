#pragma once

// The collection kinds a transaction holds: the case-folding Map, NamedCollection and its names
// view, Single, the concatenations behind ARGS and ARGS_NAMES, the combined-size view, the
// persistent view and the no-op collection.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessark/collection.h"
#include "tessark/plugin.h"

namespace tessark::collections {

// A hash over request-chosen keys, seeded once per process so that keys cannot be picked to
// collide.
struct SeededHash {
  size_t operator()(std::string_view s) const;
};

// The hash a Map gives a lookup key (for FirstFolded and SetOneFolded).
inline size_t KeyHash(std::string_view lookup) { return SeededHash{}(lookup); }
// The lookup key a Map makes of a key.
std::string FoldKey(std::string_view key);

// Bytes held by the collections of one transaction, kept up to date as they change, so that the
// transaction's memory limit costs one comparison to check. What an entry holds is counted, not
// only its text: a body of a million empty values holds far more than its bytes.
struct MemoryMeter {
  int64_t bytes = 0;
};

// The heap storage of a string: none while its text fits the string's own short buffer.
inline int64_t HeapBytes(const std::string& s) {
  constexpr size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? static_cast<int64_t>(s.capacity()) + 1 : 0;
}

// Multi-valued map; lookups fold the key to lower case, entries keep the key as given.
class Map : public collection::Map {
 public:
  explicit Map(RuleVariable v) : variable_(v) {}

  void FindAll(std::vector<MatchData>& out) const override;
  std::string_view Name() const override;
  void FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const override;
  void FindString(std::string_view key, std::vector<MatchData>& out) const override;
  std::vector<std::string> Get(std::string_view key) const override;
  void Add(std::string_view key, std::string_view value) override;
  void Set(std::string_view key, const std::vector<std::string>& values) override;
  void SetOne(std::string_view key, std::string_view value) override;
  void SetIndex(std::string_view key, size_t index, std::string_view value) override;
  void Remove(std::string_view key) override;
  const std::string* First(std::string_view key) const override;
  const std::string* FirstFolded(std::string_view lookup, size_t hash) const override;
  void SetOneFolded(std::string_view key, std::string_view lookup, size_t hash,
                    std::string_view value) override;
  size_t Len() const override { return live_; }
  void FindAllInto(collection::MatchSink& sink) const override;
  void FindRegexInto(const vigil::regex::Regex& re, collection::MatchSink& sink) const override;
  void FindStringInto(std::string_view key, collection::MatchSink& sink) const override;

  void Reset();
  // "NAME:\n" then "    key: v1,v2\n" per lookup key.
  std::string String() const;
  // Reports the bytes this map holds to the meter from now on.
  void SetMeter(MemoryMeter* meter) {
    if (meter_) meter_->bytes -= bytes_;
    meter_ = meter;
    if (meter_) meter_->bytes += bytes_;
  }

  struct KeyValue {
    std::string key;
    std::string value;
    // The content hashes of the value and of the key (which names views yield as values) for
    // the transformation cache, computed when first asked for and cleared whenever they change.
    mutable uint64_t hash = 0;
    mutable uint64_t key_hash = 0;
  };
  struct Slot {
    std::string lookup;
    std::vector<KeyValue> values;
    size_t hash = 0;
    bool removed = false;
  };
  // Walks live keys in first-insertion order.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < used_; ++i) {
      if (!slots_[i].removed) f(slots_[i]);
    }
  }
  // The names of stored values (one per value), for names views.
  void AppendNames(RuleVariable v, collection::MatchSink& sink) const;
  // Sum of key and value lengths over every value.
  size_t CombinedSize() const;
  RuleVariable variable() const { return variable_; }
  // What the meter is told this map holds, counted afresh: the hash table, and per key in use its
  // slot, lookup key and value list, and per value its strings' heap storage. Storage kept aside
  // for reuse (past the keys in use) is not counted; Reset bounds it.
  int64_t CountHeldBytes() const;

 private:
  // Position in table_ of the lookup key, or of the empty entry that ends its probe sequence.
  size_t Probe(std::string_view lookup, size_t hash) const;
  const Slot* Find(std::string_view lookup) const { return Find(lookup, KeyHash(lookup)); }
  const Slot* Find(std::string_view lookup, size_t hash) const;
  Slot* Find(std::string_view lookup) {
    return const_cast<Slot*>(static_cast<const Map*>(this)->Find(lookup));
  }
  Slot& Upsert(std::string_view lookup) { return Upsert(lookup, KeyHash(lookup)); }
  Slot& Upsert(std::string_view lookup, size_t hash);
  // SetOne into the slot of the key.
  void SetOneIn(Slot& s, std::string_view key, std::string_view value);
  // Whether the view points into one of the slot's strings.
  static bool AliasesSlot(const Slot& s, std::string_view v);
  // Appends a value, reusing the strings of a value dropped by an earlier Reset.
  void Append(Slot& s, std::string_view key, std::string_view value);
  // Append without accounting, for callers that count the whole slot.
  void Push(Slot& s, std::string_view key, std::string_view value);
  void Rehash(size_t buckets);
  void Emit(const Slot& s, collection::MatchSink& sink) const;
  static int64_t ValueBytes(const KeyValue& kv) { return HeapBytes(kv.key) + HeapBytes(kv.value); }
  static int64_t SlotBytes(const Slot& s);
  int64_t TableBytes() const { return static_cast<int64_t>(table_.capacity() * sizeof(uint64_t)); }
  void Account(int64_t delta) {
    bytes_ += delta;
    if (meter_) meter_->bytes += delta;
  }

  RuleVariable variable_;
  // What CountHeldBytes counts, kept up to date.
  int64_t bytes_ = 0;
  MemoryMeter* meter_ = nullptr;
  // Slots [0, used_) are the map's keys in insertion order; later ones are storage kept from
  // before a Reset (rules reset MATCHED_VARS for every rule, and transactions are pooled).
  collection::StableList<Slot> slots_;
  size_t used_ = 0;
  size_t live_ = 0;
  // Open addressing over slots_, linear probing. An entry is kEmpty, kRemoved, or the slot
  // position + 1 in the low half with the key hash's high half above it, so that most probes
  // that miss never touch the slot.
  static constexpr uint64_t kEmpty = 0, kRemoved = UINT32_MAX;
  static uint64_t Entry(size_t pos, size_t hash) {
    return (static_cast<uint64_t>(hash) & 0xFFFFFFFF00000000ull) | (pos + 1);
  }
  static size_t Position(uint64_t e) { return static_cast<size_t>(e & 0xFFFFFFFFu) - 1; }
  std::vector<uint64_t> table_;
  size_t table_filled_ = 0;
  // Values dropped by Reset whose strings keep their storage.
  std::vector<KeyValue> spare_;
};

// A Map whose names can be listed as a collection of their own.
using NamedCollection = Map;

class NamedCollectionNames : public collection::Collection {
 public:
  NamedCollectionNames(RuleVariable v, const Map* of) : variable_(v), of_(of) {}
  void FindAll(std::vector<MatchData>& out) const override {
    collection::MatchSink sink(out);
    of_->AppendNames(variable_, sink);
  }
  void FindAllInto(collection::MatchSink& sink) const override {
    of_->AppendNames(variable_, sink);
  }
  std::string_view Name() const override;

 private:
  RuleVariable variable_;
  const Map* of_;
};

class ConcatCollection : public collection::Collection {
 public:
  ConcatCollection(RuleVariable v, std::vector<const collection::Collection*> data)
      : variable_(v), data_(std::move(data)) {}
  void FindAll(std::vector<MatchData>& out) const override;
  void FindAllInto(collection::MatchSink& sink) const override;
  std::string_view Name() const override;

 private:
  RuleVariable variable_;
  std::vector<const collection::Collection*> data_;
};

class ConcatKeyed : public collection::Keyed {
 public:
  ConcatKeyed(RuleVariable v, std::vector<const collection::Keyed*> data)
      : variable_(v), data_(std::move(data)) {}
  void FindAll(std::vector<MatchData>& out) const override;
  std::string_view Name() const override;
  void FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const override;
  void FindString(std::string_view key, std::vector<MatchData>& out) const override;
  std::vector<std::string> Get(std::string_view key) const override;
  void FindAllInto(collection::MatchSink& sink) const override;
  void FindRegexInto(const vigil::regex::Regex& re, collection::MatchSink& sink) const override;
  void FindStringInto(std::string_view key, collection::MatchSink& sink) const override;

 private:
  void Relabel(collection::MatchSink& sink, size_t from) const;
  RuleVariable variable_;
  std::vector<const collection::Keyed*> data_;
};

class SizeCollection : public collection::Collection {
 public:
  SizeCollection(RuleVariable v, std::vector<const Map*> data)
      : variable_(v), data_(std::move(data)) {}
  void FindAll(std::vector<MatchData>& out) const override;
  std::string_view Name() const override;

 private:
  RuleVariable variable_;
  std::vector<const Map*> data_;
};

class Single : public collection::Single {
 public:
  explicit Single(RuleVariable v) : variable_(v) {}
  void FindAll(std::vector<MatchData>& out) const override;
  void FindAllInto(collection::MatchSink& sink) const override {
    sink.Next(variable_, {}, data_, {}, &hash_);
  }
  std::string_view Name() const override;
  const std::string& Get() const override { return data_; }
  void Set(std::string_view value) override {
    const int64_t before = CountHeldBytes();
    data_.assign(value);
    hash_ = 0;
    if (meter_) meter_->bytes += CountHeldBytes() - before;
  }
  // Empties the value; the storage of a large one is given back.
  void Reset() {
    const int64_t before = CountHeldBytes();
    hash_ = 0;
    if (data_.capacity() > 4096) {
      std::string().swap(data_);
    } else {
      data_.clear();
    }
    if (meter_) meter_->bytes += CountHeldBytes() - before;
  }
  void SetMeter(MemoryMeter* meter) {
    if (meter_) meter_->bytes -= CountHeldBytes();
    meter_ = meter;
    if (meter_) meter_->bytes += CountHeldBytes();
  }
  // What the meter is told this collection holds: its value's heap storage (the collection
  // itself is a fixed member of the transaction).
  int64_t CountHeldBytes() const { return HeapBytes(data_); }

 private:
  RuleVariable variable_;
  std::string data_;
  // The value's content hash for the transformation cache (0 until computed).
  mutable uint64_t hash_ = 0;
  MemoryMeter* meter_ = nullptr;
};

// Forwards to the persistence engine under the variable's name and the bound collection key.
class Persistent : public collection::Persistent {
 public:
  Persistent(RuleVariable v, std::shared_ptr<PersistentEngine> engine)
      : variable_(v), engine_(std::move(engine)) {}
  void FindAll(std::vector<MatchData>& out) const override;
  std::string_view Name() const override;
  void FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const override;
  void FindString(std::string_view key, std::vector<MatchData>& out) const override;
  std::vector<std::string> Get(std::string_view key) const override;
  void Init(std::string_view collection_key) override { key_.assign(collection_key); }
  const std::string& CollectionKey() const override { return key_; }
  void Set(std::string_view key, const std::vector<std::string>& values) override;
  void SetOne(std::string_view key, std::string_view value) override;
  void SetTTL(std::string_view key, int seconds) override;
  void Sum(std::string_view key, int64_t amount) override;
  void Remove(std::string_view key) override;
  void Reset() { key_.clear(); }

 private:
  RuleVariable variable_;
  std::shared_ptr<PersistentEngine> engine_;
  std::string key_;
};

class Noop : public collection::Collection {
 public:
  void FindAll(std::vector<MatchData>&) const override {}
  std::string_view Name() const override { return {}; }
};

// A persistence engine that keeps nothing.
std::shared_ptr<PersistentEngine> NoopEngine();

}  // namespace tessark::collections
