/*
 * Stores a transaction's variables in maps that ignore the case of keys, and adds views that join,
 * measure or relabel their contents. A write to a map folds the key, finds or makes its slot
 * through a hash table, then edits the slot's values and books the change in held bytes. Reads
 * take the same path to one slot, or walk the slots in insertion order, and feed a match sink.
 * Persistent collections keep no values themselves and pass each request to an engine under a
 * bound key.
 */
#include "tessark/collections.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "pkg/base/hash.h"
#include "tessark/text.h"

namespace tessark::collections {
namespace {

// The lookup key of a stored key: lower-cased, without a copy when it already is. The result
// lives in a per-thread buffer until the next call.
std::string_view Fold(std::string_view key) {
  // The view returned here is the caller's own memory, so it lasts as long as the key does, not
  // just until the next call.
  if (IsLower(key)) return key;
  thread_local std::string folded;
  ToLowerInto(key, folded);
  return folded;
}

// Whether the view points into the string's storage.
bool Aliases(std::string_view v, const std::string& s) {
  // std::less gives a total order even for pointers into unrelated objects, where the built-in
  // operators promise none. An empty view reads no characters, so it never counts as an alias.
  return !v.empty() && std::less_equal<const char*>()(s.data(), v.data()) &&
         std::less<const char*>()(v.data(), s.data() + s.size());
}

}  // namespace

// Copies the folded key, so the result outlives the next Fold on this thread.
std::string FoldKey(std::string_view key) { return std::string(Fold(key)); }

size_t SeededHash::operator()(std::string_view s) const {
  // Where size_t has 32 bits the upper half of the hash is lost and every tag in the table is
  // zero. Lookups still work, as Probe also compares the full hash and key.
  return static_cast<size_t>(vigil::base::HashBytes(s));
}

// Map

std::string_view Map::Name() const { return variables::Name(variable_); }

// The low bits of the hash pick the first bucket and the high half serves as a tag. The table must
// be non-empty, with a power-of-two size and at least one kEmpty entry, or the loop would not end.
// Upsert keeps this true by rehashing before the table fills.
size_t Map::Probe(std::string_view lookup, size_t hash) const {
  const size_t mask = table_.size() - 1;
  const uint64_t tag = Entry(0, hash) & 0xFFFFFFFF00000000ull;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t e = table_[i];
    if (e == kEmpty) return i;
    // Removed entries are stepped over, not stopped at, since keys inserted later may lie beyond
    // them. Testing for kRemoved first matters: its high half is zero and could equal a real tag,
    // and its low half is no slot position.
    if (e == kRemoved || (e & 0xFFFFFFFF00000000ull) != tag) continue;
    const Slot& s = slots_[Position(e)];
    if (s.hash == hash && s.lookup == lookup) return i;
  }
}

const Map::Slot* Map::Find(std::string_view lookup, size_t hash) const {
  // Also covers a map that has never been written to, whose table has no buckets to probe.
  if (live_ == 0) return nullptr;
  size_t i = Probe(lookup, hash);
  return table_[i] == kEmpty ? nullptr : &slots_[Position(table_[i])];
}

// Rebuilds the table from the hashes stored in the slots, so no key is hashed again. Slots do not
// move, and entries for removed keys disappear, which frees their buckets.
void Map::Rehash(size_t buckets) {
  table_.assign(buckets, kEmpty);
  table_filled_ = 0;
  const size_t mask = buckets - 1;
  for (size_t pos = 0; pos < used_; ++pos) {
    if (slots_[pos].removed) continue;
    // Keys in the slots are distinct, so the first empty bucket will do and no keys are compared.
    size_t i = slots_[pos].hash & mask;
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = Entry(pos, slots_[pos].hash);
    ++table_filled_;
  }
}

// Returns the slot for the key, adding one with no values if there is none. A key that was removed
// earlier gets a new slot at the end, so it also moves to the end of the iteration order.
Map::Slot& Map::Upsert(std::string_view lookup, size_t hash) {
  // Keeps the table at most three quarters full, counting removed entries. With 16 buckets, the
  // twelfth entry fits (12 * 4 = 48) but a thirteenth triggers a rehash (52 > 48).
  if ((table_filled_ + 1) * 4 > table_.size() * 3) {
    // The new size depends on live keys only. Twelve live keys need 26 buckets and get 32; if just
    // one of the twelve is live, 16 are enough and the rehash merely clears out removed entries.
    size_t buckets = 16;
    while (buckets < (live_ + 1) * 2) buckets *= 2;
    const int64_t before = TableBytes();
    Rehash(buckets);
    Account(TableBytes() - before);
  }
  // Probed after any rehash, because a rehash changes the bucket positions.
  size_t i = Probe(lookup, hash);
  if (table_[i] != kEmpty) return slots_[Position(table_[i])];
  if (used_ == slots_.size()) slots_.emplace_back();
  Slot& s = slots_[used_];
  // The lookup key is copied here, so the caller's view may be the buffer that Fold reuses.
  s.lookup.assign(lookup);
  s.values.clear();
  s.hash = hash;
  s.removed = false;
  // A slot kept from before a Reset brings the storage of its strings and list back into use.
  Account(SlotBytes(s));
  table_[i] = Entry(used_++, hash);
  ++table_filled_;
  ++live_;
  return s;
}

void Map::Emit(const Slot& s, collection::MatchSink& sink) const {
  // The address of the stored hash goes along with each value, so that a hash computed by the
  // reader can be kept in the map even though this method is const.
  for (const auto& kv : s.values) sink.Next(variable_, kv.key, kv.value, s.lookup, &kv.hash);
}

void Map::FindAllInto(collection::MatchSink& sink) const {
  ForEach([&](const Slot& s) { Emit(s, sink); });
}

void Map::FindRegexInto(const vigil::regex::Regex& re, collection::MatchSink& sink) const {
  ForEach([&](const Slot& s) {
    // The pattern is tried against the lower-cased key, not the key as it was given.
    if (re.Match(s.lookup)) Emit(s, sink);
  });
}

void Map::FindStringInto(std::string_view key, collection::MatchSink& sink) const {
  // An empty key selects the whole map here, whereas Get and First look up the empty key itself.
  if (key.empty()) {
    FindAllInto(sink);
    return;
  }
  if (const Slot* s = Find(Fold(key))) Emit(*s, sink);
}

void Map::FindAll(std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindAllInto(sink);
}

void Map::FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindRegexInto(re, sink);
}

void Map::FindString(std::string_view key, std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindStringInto(key, sink);
}

std::vector<std::string> Map::Get(std::string_view key) const {
  std::vector<std::string> out;
  // Yields an empty list both for an absent key and for a key that is present without values, as
  // Set with no values leaves it.
  if (const Slot* s = Find(Fold(key))) {
    for (const auto& kv : s->values) out.push_back(kv.value);
  }
  return out;
}

const std::string* Map::First(std::string_view key) const {
  const Slot* s = Find(Fold(key));
  if (!s || s->values.empty()) return nullptr;
  return &s->values.front().value;
}

// The hash must be KeyHash of the lookup key and the key already folded; nothing here checks
// either, and a mismatch simply misses.
const std::string* Map::FirstFolded(std::string_view lookup, size_t hash) const {
  const Slot* s = Find(lookup, hash);
  if (!s || s->values.empty()) return nullptr;
  return &s->values.front().value;
}

// Counts the capacity of the value list, not its length, so places left unused after a shrink
// still count.
int64_t Map::SlotBytes(const Slot& s) {
  int64_t n = static_cast<int64_t>(sizeof(Slot) + s.values.capacity() * sizeof(KeyValue)) +
              HeapBytes(s.lookup);
  for (const auto& kv : s.values) n += ValueBytes(kv);
  return n;
}

int64_t Map::CountHeldBytes() const {
  int64_t n = TableBytes();
  // Removed slots are included, since they keep their record and lookup key until Reset. The total
  // must match bytes_, so a change to what is counted here needs the same change in the Account
  // calls.
  for (size_t i = 0; i < used_; ++i) n += SlotBytes(slots_[i]);
  return n;
}

void Map::Append(Slot& s, std::string_view key, std::string_view value) {
  const size_t capacity = s.values.capacity();
  Push(s, key, value);
  // Adds only what grew: if the list goes from 2 to 4 places, two KeyValue records plus the heap
  // storage of the new strings.
  Account(static_cast<int64_t>((s.values.capacity() - capacity) * sizeof(KeyValue)) +
          ValueBytes(s.values.back()));
}

void Map::Push(Slot& s, std::string_view key, std::string_view value) {
  if (spare_.empty()) {
    // The strings are built before push_back can move the list, so views into the old values are
    // still readable when copied.
    s.values.push_back({std::string(key), std::string(value), 0, 0});
    return;
  }
  // Filled before it joins the list: the views may point into the list's own strings.
  KeyValue kv = std::move(spare_.back());
  spare_.pop_back();
  kv.key.assign(key);
  kv.value.assign(value);
  // The spare value carries hashes of its former text, which would be wrong for the new one.
  kv.hash = kv.key_hash = 0;
  s.values.push_back(std::move(kv));
}

void Map::Add(std::string_view key, std::string_view value) {
  Append(Upsert(Fold(key)), key, value);
}

bool Map::AliasesSlot(const Slot& s, std::string_view v) {
  for (const auto& kv : s.values) {
    if (Aliases(v, kv.key) || Aliases(v, kv.value)) return true;
  }
  return false;
}

void Map::Set(std::string_view key, const std::vector<std::string>& values) {
  Slot& s = Upsert(Fold(key));
  // Writing the first value's key would overwrite the text that the view reads. The copy lies
  // outside the slot, so the nested call gets past this test.
  if (AliasesSlot(s, key)) {
    const std::string copy(key);
    Set(copy, values);
    return;
  }
  // The strings of the values replaced are reused.
  const int64_t before = SlotBytes(s);
  size_t i = 0;
  // With three old values and two new ones, both new ones are written in place and the third old
  // one is cut off by the resize below. With one old value and two new ones, the second is pushed.
  for (; i < values.size() && i < s.values.size(); ++i) {
    s.values[i].key.assign(key);
    s.values[i].value.assign(values[i]);
    s.values[i].hash = s.values[i].key_hash = 0;
  }
  for (; i < values.size(); ++i) Push(s, key, values[i]);
  s.values.resize(values.size());
  Account(SlotBytes(s) - before);
}

void Map::SetOne(std::string_view key, std::string_view value) {
  SetOneIn(Upsert(Fold(key)), key, value);
}

// The lookup key must be the folded form of the key, with its KeyHash. SetOneIn may fall back to
// Set, which folds the key again and would otherwise reach a different slot.
void Map::SetOneFolded(std::string_view key, std::string_view lookup, size_t hash,
                       std::string_view value) {
  SetOneIn(Upsert(lookup, hash), key, value);
}

void Map::SetOneIn(Slot& s, std::string_view key, std::string_view value) {
  if (s.values.empty()) {
    Append(s, key, value);
    return;
  }
  // Set takes over when there are extra values to drop or when an argument points into the slot.
  // The value is copied into the temporary vector before anything is overwritten.
  if (s.values.size() != 1 || AliasesSlot(s, key) || AliasesSlot(s, value)) {
    Set(key, std::vector<std::string>{std::string(value)});
    return;
  }
  KeyValue& kv = s.values.front();
  const int64_t before = ValueBytes(kv);
  kv.key.assign(key);
  kv.value.assign(value);
  kv.hash = kv.key_hash = 0;
  Account(ValueBytes(kv) - before);
}

void Map::SetIndex(std::string_view key, size_t index, std::string_view value) {
  Slot& s = Upsert(Fold(key));
  // An index past the end appends without filling the gap: index 5 on a list of two values creates
  // the third value.
  if (index >= s.values.size()) {
    Append(s, key, value);
    return;
  }
  KeyValue& kv = s.values[index];
  const int64_t before = ValueBytes(kv);
  if (AliasesSlot(s, key) || AliasesSlot(s, value)) {
    // Both new strings are complete before the assignment releases the old ones that the views may
    // point into.
    kv = {std::string(key), std::string(value), 0, 0};
  } else {
    // In place: the rule collection and TX variables are rewritten many times per transaction.
    kv.key.assign(key);
    kv.value.assign(value);
    kv.hash = kv.key_hash = 0;
  }
  Account(ValueBytes(kv) - before);
}

void Map::Remove(std::string_view key) {
  if (live_ == 0) return;
  std::string_view lookup = Fold(key);
  size_t i = Probe(lookup, SeededHash{}(lookup));
  if (table_[i] == kEmpty) return;
  Slot& s = slots_[Position(table_[i])];
  // Marking the entry kRemoved instead of kEmpty keeps later keys of the same probe run reachable.
  // The bucket stays occupied, so table_filled_ is not lowered.
  table_[i] = kRemoved;
  --live_;
  s.removed = true;
  // The slot stays in place until Reset, holding its record and lookup key only.
  const int64_t before = SlotBytes(s);
  // Swapping with a temporary gives the storage back, which clear() would keep and SlotBytes would
  // go on counting.
  std::vector<KeyValue>().swap(s.values);
  Account(SlotBytes(s) - before);
}

void Map::Reset() {
  if (used_ == 0) return;
  // Storage is kept for the next use, but not the storage of a very large request.
  constexpr size_t kKeptSlots = 1024, kKeptString = 4096, kKeptValues = 64;
  constexpr size_t kKeptSpare = 256, kSpareString = 1024;
  if (used_ > kKeptSlots) {
    slots_.clear();
    std::vector<uint64_t>().swap(table_);
  } else {
    for (size_t i = 0; i < used_; ++i) {
      Slot& s = slots_[i];
      for (auto& kv : s.values) {
        // Ends only the loop over this slot's values; the slot is still emptied below.
        if (spare_.size() == kKeptSpare) break;
        if (kv.key.capacity() > kSpareString || kv.value.capacity() > kSpareString) continue;
        spare_.push_back(std::move(kv));
      }
      s.values.clear();
      if (s.values.capacity() > kKeptValues) std::vector<KeyValue>().swap(s.values);
      if (s.lookup.capacity() > kKeptString) std::string().swap(s.lookup);
    }
    // The table keeps its size, so the next use can insert keys without a rehash until it fills up
    // again.
    std::fill(table_.begin(), table_.end(), kEmpty);
  }
  used_ = 0;
  live_ = 0;
  table_filled_ = 0;
  // What stays in use is the table; the slots and values kept are storage for reuse.
  Account(TableBytes() - bytes_);
}

std::string Map::String() const {
  std::string out(Name());
  out += ":\n";
  ForEach([&](const Slot& s) {
    out += "    ";
    out += s.lookup;
    out += ": ";
    for (size_t i = 0; i < s.values.size(); ++i) {
      if (i) out += ',';
      out += s.values[i].value;
    }
    out += '\n';
  });
  return out;
}

void Map::AppendNames(RuleVariable v, collection::MatchSink& sink) const {
  ForEach([&](const Slot& s) {
    // The key as given is passed as both key and value, paired with the key's own hash, so a name
    // listed here never picks up the hash of the stored value.
    for (const auto& kv : s.values) sink.Next(v, kv.key, kv.key, {}, &kv.key_hash);
  });
}

size_t Map::CombinedSize() const {
  size_t n = 0;
  ForEach([&](const Slot& s) {
    // The key counts once per value: key "a" with values "12" and "3" adds 3 + 2 = 5.
    for (const auto& kv : s.values) n += kv.key.size() + kv.value.size();
  });
  return n;
}

std::string_view NamedCollectionNames::Name() const { return variables::Name(variable_); }

// Concatenations

void ConcatCollection::FindAllInto(collection::MatchSink& sink) const {
  // The sink may already hold matches from elsewhere. Remembering where this call starts limits
  // the relabelling to the matches added here.
  size_t from = sink.Used();
  for (const auto* c : data_) c->FindAllInto(sink);
  sink.Relabel(from, variable_);
}

void ConcatCollection::FindAll(std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindAllInto(sink);
}

std::string_view ConcatCollection::Name() const { return variables::Name(variable_); }

void ConcatKeyed::Relabel(collection::MatchSink& sink, size_t from) const {
  sink.Relabel(from, variable_);
}

void ConcatKeyed::FindAllInto(collection::MatchSink& sink) const {
  size_t from = sink.Used();
  for (const auto* c : data_) c->FindAllInto(sink);
  Relabel(sink, from);
}

void ConcatKeyed::FindRegexInto(const vigil::regex::Regex& re, collection::MatchSink& sink) const {
  size_t from = sink.Used();
  for (const auto* c : data_) c->FindRegexInto(re, sink);
  Relabel(sink, from);
}

void ConcatKeyed::FindStringInto(std::string_view key, collection::MatchSink& sink) const {
  size_t from = sink.Used();
  // An empty key passes through unchanged, and a Map answers it with all its entries.
  for (const auto* c : data_) c->FindStringInto(key, sink);
  Relabel(sink, from);
}

void ConcatKeyed::FindAll(std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindAllInto(sink);
}

void ConcatKeyed::FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindRegexInto(re, sink);
}

void ConcatKeyed::FindString(std::string_view key, std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindStringInto(key, sink);
}

std::vector<std::string> ConcatKeyed::Get(std::string_view key) const {
  // Folding once up front lets each Map use the key as it is, without going through its per-thread
  // buffer.
  std::string lower = ToLower(key);
  std::vector<std::string> out;
  for (const auto* c : data_) {
    auto v = c->Get(lower);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::string_view ConcatKeyed::Name() const { return variables::Name(variable_); }

void SizeCollection::FindAll(std::vector<MatchData>& out) const {
  size_t n = 0;
  for (const auto* m : data_) n += m->CombinedSize();
  // Adds exactly one match, with the value "0" when the maps are empty.
  MatchData& d = out.emplace_back();
  d.variable = variable_;
  d.value = std::to_string(n);
}

std::string_view SizeCollection::Name() const { return variables::Name(variable_); }

void Single::FindAll(std::vector<MatchData>& out) const {
  MatchData& d = out.emplace_back();
  d.variable = variable_;
  d.value = data_;
}

std::string_view Single::Name() const { return variables::Name(variable_); }

// Persistent

std::string_view Persistent::Name() const { return variables::Name(variable_); }

void Persistent::FindAll(std::vector<MatchData>& out) const {
  auto all = engine_->All(Name(), key_);
  // A failed read ends like an empty collection, with no matches and no error for the caller.
  if (!all) return;
  for (auto& [k, v] : *all) {
    MatchData& d = out.emplace_back();
    d.variable = variable_;
    d.key = k;
    d.value = v;
  }
}

void Persistent::FindRegex(const vigil::regex::Regex& re, std::vector<MatchData>& out) const {
  auto all = engine_->All(Name(), key_);
  if (!all) return;
  for (auto& [k, v] : *all) {
    // Keys are matched as the engine returns them, without the folding that Map applies.
    if (!re.Match(k)) continue;
    MatchData& d = out.emplace_back();
    d.variable = variable_;
    d.key = k;
    d.value = v;
  }
}

void Persistent::FindString(std::string_view key, std::vector<MatchData>& out) const {
  auto v = engine_->Get(Name(), key_, key);
  // A stored empty value cannot be told from a missing one here, and neither gives a match.
  if (!v || v->empty()) return;
  MatchData& d = out.emplace_back();
  d.variable = variable_;
  d.key = std::string(key);
  d.value = std::move(*v);
}

std::vector<std::string> Persistent::Get(std::string_view key) const {
  auto v = engine_->Get(Name(), key_, key);
  // The list has exactly one element, an empty string if the read failed, so unlike Map::Get it is
  // never empty.
  return {v ? std::move(*v) : std::string()};
}

void Persistent::Set(std::string_view key, const std::vector<std::string>& values) {
  // Only the first value is stored, and an empty list leaves the stored value as it was.
  if (values.empty()) return;
  (void)engine_->Set(Name(), key_, key, values.front());
}

void Persistent::SetOne(std::string_view key, std::string_view value) {
  (void)engine_->Set(Name(), key_, key, value);
}

void Persistent::SetTTL(std::string_view key, int seconds) {
  (void)engine_->SetTTL(Name(), key_, key, seconds);
}

void Persistent::Sum(std::string_view key, int64_t amount) {
  (void)engine_->Sum(Name(), key_, key, amount);
}

void Persistent::Remove(std::string_view key) { (void)engine_->Remove(Name(), key_, key); }

namespace {
// Reads succeed with nothing in them, so a Persistent collection on this engine finds no matches.
class NoopPersistentEngine : public PersistentEngine {
 public:
  vigil::Result<std::vector<std::pair<std::string, std::string>>> All(std::string_view,
                                                                      std::string_view) override {
    return std::vector<std::pair<std::string, std::string>>{};
  }
  vigil::Result<std::string> Get(std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  vigil::Status Remove(std::string_view, std::string_view, std::string_view) override { return {}; }
  vigil::Status Set(std::string_view, std::string_view, std::string_view,
                    std::string_view) override {
    return {};
  }
  vigil::Status SetTTL(std::string_view, std::string_view, std::string_view, int) override {
    return {};
  }
  vigil::Status Sum(std::string_view, std::string_view, std::string_view, int64_t) override {
    return {};
  }
  vigil::Status Close() override { return {}; }
};
}  // namespace

std::shared_ptr<PersistentEngine> NoopEngine() {
  // Created on first use and shared by all callers, which is possible because the engine has no
  // state. The pointer is never deleted, so it stays valid while other static objects are
  // destroyed at exit.
  static auto* engine =
      new std::shared_ptr<PersistentEngine>(std::make_shared<NoopPersistentEngine>());
  return *engine;
}

}  // namespace tessark::collections
