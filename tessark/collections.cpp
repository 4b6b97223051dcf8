#include "tessark/collections.h"

#include <sys/random.h>

#include <cstring>

#include "tessark/text.h"

namespace tessark::collections {
namespace {

uint64_t ProcessSeed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
      s = reinterpret_cast<uintptr_t>(&s) ^ 0x9E3779B97F4A7C15ull;
    }
    return s | 1;
  }();
  return seed;
}

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

// The lookup key of a stored key: lower-cased, without a copy when it already is.
std::string Fold(std::string_view key) {
  if (IsLower(key)) return std::string(key);
  return ToLower(key);
}

}  // namespace

// Read once at load time: the hash runs for every collection lookup and cache probe.
static const uint64_t kSeed = ProcessSeed();

size_t SeededHash::operator()(std::string_view s) const {
  const uint64_t seed = kSeed;
  uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  return static_cast<size_t>(Mix(h ^ w ^ seed));
}

// Map

std::string_view Map::Name() const { return variables::Name(variable_); }

Map::Slot* Map::Find(std::string_view lookup) {
  auto it = index_.find(lookup);
  return it == index_.end() ? nullptr : &slots_[it->second];
}

const Map::Slot* Map::Find(std::string_view lookup) const {
  auto it = index_.find(lookup);
  return it == index_.end() ? nullptr : &slots_[it->second];
}

Map::Slot& Map::Upsert(std::string lookup) {
  if (Slot* s = Find(lookup)) return *s;
  slots_.push_back(Slot{std::move(lookup), {}, false});
  Slot& s = slots_.back();
  index_.emplace(std::string_view(s.lookup), slots_.size() - 1);
  return s;
}

void Map::Emit(const Slot& s, collection::MatchSink& sink) const {
  for (const auto& kv : s.values) sink.Next(variable_, kv.key, kv.value);
}

void Map::FindAllInto(collection::MatchSink& sink) const {
  ForEach([&](const Slot& s) { Emit(s, sink); });
}

void Map::FindRegexInto(const vigil::regex::Regex& re, collection::MatchSink& sink) const {
  ForEach([&](const Slot& s) {
    if (re.Match(s.lookup)) Emit(s, sink);
  });
}

void Map::FindStringInto(std::string_view key, collection::MatchSink& sink) const {
  if (key.empty()) {
    FindAllInto(sink);
    return;
  }
  if (IsLower(key)) {
    if (const Slot* s = Find(key)) Emit(*s, sink);
    return;
  }
  if (const Slot* s = Find(ToLower(key))) Emit(*s, sink);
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
  const Slot* s = IsLower(key) ? Find(key) : Find(ToLower(key));
  if (s) {
    for (const auto& kv : s->values) out.push_back(kv.value);
  }
  return out;
}

const std::string* Map::First(std::string_view key) const {
  const Slot* s = IsLower(key) ? Find(key) : Find(ToLower(key));
  if (!s || s->values.empty()) return nullptr;
  return &s->values.front().value;
}

void Map::Add(std::string_view key, std::string_view value) {
  Upsert(Fold(key)).values.push_back({std::string(key), std::string(value)});
}

void Map::Set(std::string_view key, const std::vector<std::string>& values) {
  Slot& s = Upsert(Fold(key));
  s.values.clear();
  for (const auto& v : values) s.values.push_back({std::string(key), v});
}

void Map::SetIndex(std::string_view key, size_t index, std::string_view value) {
  Slot& s = Upsert(Fold(key));
  if (index < s.values.size()) {
    s.values[index] = {std::string(key), std::string(value)};
  } else {
    s.values.push_back({std::string(key), std::string(value)});
  }
}

void Map::Remove(std::string_view key) {
  std::string lookup = Fold(key);
  auto it = index_.find(lookup);
  if (it == index_.end()) return;
  Slot& s = slots_[it->second];
  index_.erase(it);
  s.removed = true;
  s.values.clear();
}

void Map::Reset() {
  if (slots_.empty()) return;
  index_.clear();
  slots_.clear();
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
    for (const auto& kv : s.values) sink.Next(v, kv.key, kv.key);
  });
}

size_t Map::CombinedSize() const {
  size_t n = 0;
  ForEach([&](const Slot& s) {
    for (const auto& kv : s.values) n += kv.key.size() + kv.value.size();
  });
  return n;
}

std::string_view NamedCollectionNames::Name() const { return variables::Name(variable_); }

// Concatenations

void ConcatCollection::FindAllInto(collection::MatchSink& sink) const {
  size_t from = sink.Used();
  for (const auto* c : data_) c->FindAllInto(sink);
  auto& list = sink.List();
  for (size_t i = from; i < sink.Used(); ++i) list[i].variable = variable_;
}

void ConcatCollection::FindAll(std::vector<MatchData>& out) const {
  collection::MatchSink sink(out);
  FindAllInto(sink);
}

std::string_view ConcatCollection::Name() const { return variables::Name(variable_); }

void ConcatKeyed::Relabel(collection::MatchSink& sink, size_t from) const {
  auto& list = sink.List();
  for (size_t i = from; i < sink.Used(); ++i) list[i].variable = variable_;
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
    if (!re.Match(k)) continue;
    MatchData& d = out.emplace_back();
    d.variable = variable_;
    d.key = k;
    d.value = v;
  }
}

void Persistent::FindString(std::string_view key, std::vector<MatchData>& out) const {
  auto v = engine_->Get(Name(), key_, key);
  if (!v || v->empty()) return;
  MatchData& d = out.emplace_back();
  d.variable = variable_;
  d.key = std::string(key);
  d.value = std::move(*v);
}

std::vector<std::string> Persistent::Get(std::string_view key) const {
  auto v = engine_->Get(Name(), key_, key);
  return {v ? std::move(*v) : std::string()};
}

void Persistent::Set(std::string_view key, const std::vector<std::string>& values) {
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
  static auto* engine =
      new std::shared_ptr<PersistentEngine>(std::make_shared<NoopPersistentEngine>());
  return *engine;
}

}  // namespace tessark::collections
