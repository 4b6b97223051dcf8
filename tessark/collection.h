#pragma once

// What rules, operators, actions and body processors see of the variables' collections. Every
// collection yields MatchData records for all its values; keyed ones also for one key or for the
// keys an expression matches. Keys are looked up case-folded and reported as stored.

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/regex/regex.h"
#include "tessark/types.h"

namespace tessark {

// One value a collection yielded or a rule matched.
struct MatchData {
  RuleVariable variable = RuleVariable::kUnknown;
  std::string key;
  std::string value;
  // The rule's expanded msg and logdata, where rule evaluation put them.
  std::string message;
  std::string data;
  // 0 for the head rule's matches, n for the n-th chained rule.
  int chain_level = 0;
};

namespace collection {

// One value a rule's selection yielded: views into the collection's storage, or into the
// selection's own copies for values that can change while the rule runs.
struct ValueRef {
  RuleVariable variable = RuleVariable::kUnknown;
  std::string_view key;
  std::string_view value;
  // The key folded to lower case, where the collection keeps it (empty: fold the key).
  std::string_view key_lower;
  // Where the collection keeps the value's content hash (0 until computed), or null.
  uint64_t* hash = nullptr;
};

// A list whose elements keep their addresses while it grows, in chunks of doubling size. It
// allocates nothing until the first element is added: a transaction holds dozens of these, most
// of which an idle or simple request never fills. Callers keep their own count of the elements
// in use and reuse the storage of the others.
template <class T>
class StableList {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) { return At(i); }
  const T& operator[](size_t i) const { return const_cast<StableList*>(this)->At(i); }
  T& emplace_back() {
    const size_t c = Chunk(size_);
    if (c == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(kFirst << c));
    return At(size_++);
  }
  // Keeps the first n elements; what is past them is freed.
  void Shrink(size_t n) {
    if (n >= size_) return;
    const size_t chunks = n == 0 ? 0 : Chunk(n - 1) + 1;
    chunks_.resize(chunks);
    for (size_t i = n; i < Start(chunks); ++i) At(i) = T{};
    size_ = n;
  }
  void clear() { Shrink(0); }

 private:
  static constexpr size_t kFirst = 8;
  // Chunk c holds kFirst << c elements from position Start(c) on.
  static size_t Start(size_t c) { return kFirst * ((size_t{1} << c) - 1); }
  static size_t Chunk(size_t i) { return static_cast<size_t>(std::bit_width(i / kFirst + 1)) - 1; }
  T& At(size_t i) {
    const size_t c = Chunk(i);
    return chunks_[c][i - Start(c)];
  }
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

// Copies whose addresses stay put while more are added; reused from selection to selection.
class StringArena {
 public:
  std::string_view Copy(std::string_view s) {
    if (used_ == strings_.size()) strings_.emplace_back();
    std::string& slot = strings_[used_++];
    const size_t before = slot.capacity();
    slot.assign(s);
    held_ += slot.capacity() - before;
    copied_ += s.size();
    return slot;
  }
  void Clear() { used_ = 0; }
  // Bytes copied since the last Trim: a bound on the storage the copies hold.
  size_t Copied() const { return copied_; }
  // Bytes of string storage held (in use or kept for reuse).
  size_t Held() const { return held_; }
  // Gives back what a large request made it hold.
  void Trim(size_t keep, size_t keep_capacity) {
    used_ = 0;
    copied_ = 0;
    strings_.Shrink(keep);
    held_ = 0;
    for (size_t i = 0; i < strings_.size(); ++i) {
      if (strings_[i].capacity() > keep_capacity) std::string().swap(strings_[i]);
      held_ += strings_[i].capacity();
    }
  }
  // Bytes held by the copies in use.
  size_t Bytes() const {
    size_t n = 0;
    for (size_t i = 0; i < used_; ++i) n += strings_[i].size();
    return n;
  }

 private:
  StableList<std::string> strings_;
  size_t used_ = 0;
  size_t copied_ = 0;
  size_t held_ = 0;
};

// Where a selection writes its records: owned MatchData appended to a list, or ValueRefs from the
// start of a scratch list (rule evaluation selects thousands of values per request, without
// copying them).
class MatchSink {
 public:
  // Appends owned records to the list.
  explicit MatchSink(std::vector<MatchData>& out) : owned_(&out), used_(out.size()) {}
  // Writes views from the start of a scratch list; copy_all copies every key and value into the
  // arena (for collections that the rule's own side effects may change).
  MatchSink(std::vector<ValueRef>& refs, StringArena& arena, bool copy_all)
      : refs_(&refs), arena_(&arena), copy_all_(copy_all) {}

  // A value in the collection's own storage, valid until the collection changes.
  void Next(RuleVariable v, std::string_view key, std::string_view value,
            std::string_view key_lower = {}, uint64_t* hash = nullptr) {
    if (refs_ != nullptr && copy_all_) {
      Owned(v, key, value);
      return;
    }
    Add(v, key, value, key_lower, hash);
  }
  // A value made for this selection only: always copied.
  void Owned(RuleVariable v, std::string_view key, std::string_view value) {
    if (refs_ != nullptr) {
      key = arena_->Copy(key);
      value = arena_->Copy(value);
    }
    Add(v, key, value);
  }
  size_t Used() const { return used_; }
  // Gives the records from `from` on the variable (concatenations report their own).
  void Relabel(size_t from, RuleVariable v) {
    for (size_t i = from; i < used_; ++i) {
      if (refs_ != nullptr) {
        (*refs_)[i].variable = v;
      } else {
        (*owned_)[i].variable = v;
      }
    }
  }

 private:
  void Add(RuleVariable v, std::string_view key, std::string_view value,
           std::string_view key_lower = {}, uint64_t* hash = nullptr) {
    if (refs_ != nullptr) {
      if (used_ == refs_->size()) refs_->emplace_back();
      (*refs_)[used_++] = ValueRef{v, key, value, key_lower, hash};
      return;
    }
    MatchData& m = owned_->emplace_back();
    ++used_;
    m.variable = v;
    m.key.assign(key);
    m.value.assign(value);
  }

  std::vector<MatchData>* owned_ = nullptr;
  std::vector<ValueRef>* refs_ = nullptr;
  StringArena* arena_ = nullptr;
  bool copy_all_ = false;
  size_t used_ = 0;
};

class Keyed;
class Map;
class Single;
class Persistent;

class Collection {
 public:
  virtual ~Collection() = default;
  // Appends one record per value.
  virtual void FindAll(std::vector<MatchData>& out) const = 0;
  // The variable's name; empty for the no-op collection.
  virtual std::string_view Name() const = 0;

  // FindAll through a sink; collections of the engine write into it directly.
  virtual void FindAllInto(MatchSink& sink) const {
    std::vector<MatchData> tmp;
    FindAll(tmp);
    for (auto& m : tmp) sink.Owned(m.variable, m.key, m.value);
  }

  // Narrowing without RTTI: the richer interface this collection offers, or nullptr.
  virtual const Keyed* AsKeyed() const { return nullptr; }
  virtual Map* AsMap() { return nullptr; }
  virtual Single* AsSingle() { return nullptr; }
  virtual const Single* AsSingle() const { return nullptr; }
  virtual Persistent* AsPersistent() { return nullptr; }
};

// A collection selectable by key or by key expression.
class Keyed : public Collection {
 public:
  // The values whose lookup key the expression matches (the lookup key is lower-cased).
  virtual void FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const = 0;
  // The values under the key (any case); an empty key means every value.
  virtual void FindString(std::string_view key, std::vector<MatchData>& out) const = 0;
  virtual std::vector<std::string> Get(std::string_view key) const = 0;
  const Keyed* AsKeyed() const override { return this; }

  virtual void FindRegexInto(const vigil::regex::Regex& re, MatchSink& sink) const {
    std::vector<MatchData> tmp;
    FindRegex(re, tmp);
    for (auto& m : tmp) sink.Owned(m.variable, m.key, m.value);
  }
  virtual void FindStringInto(std::string_view key, MatchSink& sink) const {
    std::vector<MatchData> tmp;
    FindString(key, tmp);
    for (auto& m : tmp) sink.Owned(m.variable, m.key, m.value);
  }
};

// A multi-valued collection with case-folded keys.
class Map : public Keyed {
 public:
  virtual void Add(std::string_view key, std::string_view value) = 0;
  // Replaces every value under the key; an empty list leaves the key present with no values.
  virtual void Set(std::string_view key, const std::vector<std::string>& values) = 0;
  // Set with one value.
  virtual void SetOne(std::string_view key, std::string_view value) {
    Set(key, std::vector<std::string>{std::string(value)});
  }
  // No values: the one entry; index below the count: replaced (key text too); else appended.
  virtual void SetIndex(std::string_view key, size_t index, std::string_view value) = 0;
  virtual void Remove(std::string_view key) = 0;
  // The first value under the key, or nullptr; the pointer is valid until the next change.
  virtual const std::string* First(std::string_view key) const = 0;
  // First and SetOne for a key already folded to lower case, with its hash from the engine's
  // key hash (collections::KeyHash): keys written in rules are prepared once, not per request.
  virtual const std::string* FirstFolded(std::string_view lookup, size_t hash) const {
    (void)hash;
    return First(lookup);
  }
  virtual void SetOneFolded(std::string_view key, std::string_view lookup, size_t hash,
                            std::string_view value) {
    (void)lookup;
    (void)hash;
    SetOne(key, value);
  }
  // Number of distinct lookup keys.
  virtual size_t Len() const = 0;
  Map* AsMap() override { return this; }
};

// A variable with exactly one value (possibly empty).
class Single : public Collection {
 public:
  virtual const std::string& Get() const = 0;
  virtual void Set(std::string_view value) = 0;
  Single* AsSingle() override { return this; }
  const Single* AsSingle() const override { return this; }
};

// A view on the persistence engine for one collection key (bound by initcol). Engine errors are
// ignored.
class Persistent : public Keyed {
 public:
  virtual void Init(std::string_view collection_key) = 0;
  virtual const std::string& CollectionKey() const = 0;
  virtual void Set(std::string_view key, const std::vector<std::string>& values) = 0;
  virtual void SetOne(std::string_view key, std::string_view value) = 0;
  virtual void SetTTL(std::string_view key, int seconds) = 0;
  virtual void Sum(std::string_view key, int64_t amount) = 0;
  virtual void Remove(std::string_view key) = 0;
  Persistent* AsPersistent() override { return this; }
};

}  // namespace collection
}  // namespace tessark
