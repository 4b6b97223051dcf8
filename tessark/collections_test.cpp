/*
 * Exercises the containers that hold rule variables, mostly by comparing them with something
 * simpler: a plain ordered list that receives the same writes, or a full recount of the bytes
 * held. The long runs draw their operations from a generator with a fixed seed, so a failing
 * sequence can be repeated. Persistent collections are checked against an in-memory engine, and
 * the last tests drive the containers through TransactionVariables, where combined views read from
 * several of them.
 */
#include "tessark/collections.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/text.h"
#include "tessark/debuglog.h"
#include "tessark/text.h"
#include "tessark/transaction_variables.h"

namespace tessark {
namespace {

std::vector<MatchData> All(const collection::Collection& c) {
  std::vector<MatchData> out;
  c.FindAll(out);
  return out;
}

// Lookup keys are folded unless already lower case; the word-at-a-time check must agree with
// the full case mapping for every byte at every position of long and short keys.
TEST(Keys, LowerCaseCheckAgreesWithTheCaseMapping) {
  // The ASCII pieces include both sides of the letter ranges: @ and [ surround A to Z, the
  // backquote and { surround a to z. The three-byte piece is the Kelvin sign, a non-ASCII capital
  // whose lower case is plain k, and the last two pieces are not valid UTF-8.
  const std::string_view pieces[] = {
      "@",    "A",   "M", "Z",    "[",        "`",        "a",
      "z",    "{",   "0", "\x7f", "\xc3\xa9", "\xc3\x89", "\xe2\x84\xaa",
      "\xff", "\x80"};
  // The prefix length is the index where the piece starts, so with eight-byte words 7 puts it in
  // the last byte of the first word, 8 in the first byte of the second, and 15 and 16 repeat this
  // one word later.
  for (size_t prefix : {0, 1, 7, 8, 9, 15, 16, 23}) {
    for (std::string_view p : pieces) {
      for (std::string_view tail : {"", "x", "ABC", "\xc3\xa9"}) {
        const std::string key = std::string(prefix, 'k') + std::string(p) + std::string(tail);
        EXPECT_EQ(IsLower(key), vigil::base::IsLower(key)) << key;
      }
    }
  }
}

TEST(StableList, KeepsAddressesAndFreesWhatItDrops) {
  collection::StableList<std::string> list;
  EXPECT_EQ(list.size(), 0u);
  std::vector<const std::string*> where;
  for (int i = 0; i < 100; ++i) {
    list.emplace_back() = std::to_string(i);
    where.push_back(&list[static_cast<size_t>(i)]);
  }
  for (size_t i = 0; i < where.size(); ++i) {
    ASSERT_EQ(where[i], &list[i]) << i;
    ASSERT_EQ(list[i], std::to_string(i));
  }
  // Kept elements stay; the dropped ones come back empty.
  list.Shrink(10);
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(&list[9], where[9]);
  EXPECT_EQ(list[9], "9");
  // This lands at index 10, where the text 10 used to be, so leftover content would show here.
  EXPECT_EQ(list.emplace_back(), "");
  for (int i = 11; i < 40; ++i) EXPECT_EQ(list.emplace_back(), "") << i;
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.emplace_back(), "");
}

TEST(Map, FoldsLookupKeepsKeys) {
  collections::Map m(RuleVariable::kRequestHeaders);
  m.Add("A", "1");
  m.Add("a", "2");
  EXPECT_EQ(m.Get("A"), (std::vector<std::string>{"1", "2"}));
  auto all = All(m);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "A");
  EXPECT_EQ(all[1].key, "a");
  EXPECT_EQ(all[0].variable, RuleVariable::kRequestHeaders);
  // Len counts folded keys, not values: A and a share one entry, while FindAll above still reports
  // two values with their own spelling.
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(m.String(), "REQUEST_HEADERS:\n    a: 1,2\n");

  // Index 5 is past the two values present, so the value is appended and there are three; index 0
  // below exists and is replaced.
  m.SetIndex("a", 5, "3");
  EXPECT_EQ(m.Get("a").size(), 3u);
  m.SetIndex("a", 0, "x");
  EXPECT_EQ(m.Get("a")[0], "x");

  // A key set to no values still counts as a key, and writing index 0 then appends its first
  // value.
  m.Set("e", {});
  EXPECT_EQ(m.Len(), 2u);
  m.SetIndex("e", 0, "v");
  EXPECT_EQ(m.Get("e"), (std::vector<std::string>{"v"}));

  std::vector<MatchData> found;
  m.FindString("", found);
  EXPECT_EQ(found.size(), 4u);
  found.clear();
  m.FindString("missing", found);
  EXPECT_TRUE(found.empty());

  // Key expressions run against the lower-cased key.
  found.clear();
  m.FindRegex(*vigil::regex::Regex::MustCompile("^A"), found);
  EXPECT_TRUE(found.empty());
  m.FindRegex(*vigil::regex::Regex::MustCompile("^A", {.case_insensitive = true}), found);
  EXPECT_EQ(found.size(), 3u);
  found.clear();
  m.FindRegex(*vigil::regex::Regex::MustCompile("^a"), found);
  EXPECT_EQ(found.size(), 3u);

  m.Remove("A");
  EXPECT_TRUE(m.Get("a").empty());
  EXPECT_EQ(m.Len(), 1u);
}

// Keeps entries in one ordered map under a joined name, so a test can look at exactly what
// Persistent wrote. Only SetTTL is logged in calls, since it changes nothing else here.
class RecordingEngine : public PersistentEngine {
 public:
  std::map<std::string, std::string> data;
  std::vector<std::string> calls;
  std::string Key(std::string_view c, std::string_view ck, std::string_view k) {
    return std::string(c) + "/" + std::string(ck) + "/" + std::string(k);
  }
  vigil::Result<std::vector<std::pair<std::string, std::string>>> All(
      std::string_view c, std::string_view ck) override {
    std::vector<std::pair<std::string, std::string>> out;
    // The closing slash keeps one collection key from matching another that starts the same, such
    // as k1 and k10.
    std::string prefix = std::string(c) + "/" + std::string(ck) + "/";
    for (auto& [k, v] : data) {
      if (k.starts_with(prefix)) out.emplace_back(k.substr(prefix.size()), v);
    }
    return out;
  }
  vigil::Result<std::string> Get(std::string_view c, std::string_view ck,
                                 std::string_view k) override {
    auto it = data.find(Key(c, ck, k));
    return it == data.end() ? std::string() : it->second;
  }
  vigil::Status Remove(std::string_view c, std::string_view ck, std::string_view k) override {
    data.erase(Key(c, ck, k));
    return {};
  }
  vigil::Status Set(std::string_view c, std::string_view ck, std::string_view k,
                    std::string_view v) override {
    data[Key(c, ck, k)] = std::string(v);
    return {};
  }
  vigil::Status SetTTL(std::string_view, std::string_view, std::string_view, int) override {
    calls.push_back("ttl");
    return {};
  }
  vigil::Status Sum(std::string_view c, std::string_view ck, std::string_view k,
                    int64_t n) override {
    auto& v = data[Key(c, ck, k)];
    // A missing or empty entry counts as zero, so a sum can create the key; 5 plus 2 is stored as
    // the text 7. std::stoll throws on text that does not start with a number.
    v = std::to_string((v.empty() ? 0 : std::stoll(v)) + n);
    return {};
  }
  vigil::Status Close() override { return {}; }
};

// The map's storage is reused across Reset and its index is open-addressed with removals: a long
// mixed sequence of writes, removals and resets must read back exactly like a plain ordered model.
TEST(Map, MatchesModelAcrossResetsRemovalsAndGrowth) {
  collections::Map m(RuleVariable::kTX);
  // Model: insertion-ordered list of (lookup, values); removed keys leave the list.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> model;
  // Finds the key's values or appends an empty entry at the end. The reference points into the
  // model and may dangle once another key is added or erased, so it is used up within the same
  // step.
  auto slot = [&](std::string_view key) -> std::vector<std::pair<std::string, std::string>>& {
    std::string lookup = ToLower(key);
    for (auto& [k, v] : model) {
      if (k == lookup) return v;
    }
    return model.emplace_back(lookup, std::vector<std::pair<std::string, std::string>>{}).second;
  };
  // Expected order is keys by first insertion and, within a key, values by position. A failed
  // ASSERT here leaves only the lambda, and the run goes on.
  auto check = [&](int step) {
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [k, vals] : model) want.insert(want.end(), vals.begin(), vals.end());
    auto got = All(m);
    ASSERT_EQ(got.size(), want.size()) << "step " << step;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, want[i].first) << "step " << step;
      EXPECT_EQ(got[i].value, want[i].second) << "step " << step;
    }
    EXPECT_EQ(m.Len(), model.size()) << "step " << step;
  };
  uint32_t seed = 12345;
  // The low eight bits are dropped because the low bits of such a generator repeat quickly: the
  // lowest one simply alternates, which would make next() % 2 predictable.
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) % 1000; };
  for (int step = 0; step < 6000; ++step) {
    std::string key = (next() % 2 ? "Key" : "key") + std::to_string(next() % 300);
    // The step number makes each step's value different, so a value in the wrong place is noticed,
    // and the 0 to 39 characters of padding cover both short and heap-allocated strings.
    std::string value = std::string(next() % 40, 'v') + std::to_string(step);
    switch (next() % 7) {
      case 0:
      case 1:
        m.Add(key, value);
        slot(key).emplace_back(key, value);
        break;
      case 2:
        m.SetOne(key, value);
        // The values are replaced but the key keeps its place in the order.
        slot(key) = {{key, value}};
        break;
      case 3: {
        m.Set(key, {value, value + "b"});
        slot(key) = {{key, value}, {key, value + "b"}};
        break;
      }
      case 4: {
        size_t index = next() % 3;
        m.SetIndex(key, index, value);
        auto& vals = slot(key);
        // An index past the end appends, whatever the gap; an index in range replaces the stored
        // key spelling along with the value.
        if (index < vals.size()) {
          vals[index] = {key, value};
        } else {
          vals.emplace_back(key, value);
        }
        break;
      }
      case 5: {
        m.Remove(key);
        std::string lookup = ToLower(key);
        // The entry goes away completely, so writing the key again later puts it at the end of the
        // order.
        std::erase_if(model, [&](auto& e) { return e.first == lookup; });
        break;
      }
      default:
        if (next() % 40 == 0) {
          m.Reset();
          model.clear();
        }
    }
    if (step % 97 == 0) check(step);
  }
  check(-1);

  // Writes whose text is a view into the map's own values.
  m.Reset();
  m.Add("k", "a long value that does not fit in a short string");
  m.Add("k", "second");
  const std::string* first = m.First("k");
  ASSERT_NE(first, nullptr);
  m.SetIndex("k", 1, *first);
  // The argument refers to a string that this call replaces; dropping the old values before
  // copying the text would lose it.
  m.SetOne("k", *m.First("k"));
  EXPECT_EQ(m.Get("k"),
            (std::vector<std::string>{"a long value that does not fit in a short string"}));
}

// The meter is told what a map holds as it changes; a long mixed sequence of every write, with
// values on both sides of the short-string buffer and of the sizes Reset keeps for reuse, two
// maps on one meter and both kinds of Reset, must leave it equal to a recount at every step.
TEST(Map, MeterEqualsARecountThroughEveryOperation) {
  collections::MemoryMeter meter;
  collections::Map m(RuleVariable::kTX), other(RuleVariable::kArgsPost);
  m.SetMeter(&meter);
  other.SetMeter(&meter);
  auto check = [&](int step) {
    ASSERT_EQ(meter.bytes, m.CountHeldBytes() + other.CountHeldBytes()) << "step " << step;
  };
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) % 10000; };
  const size_t lengths[] = {0, 1, 15, 16, 40, 1024, 1025, 5000};
  for (int step = 0; step < 20000; ++step) {
    collections::Map& t = next() % 5 == 0 ? other : m;
    const std::string key = (next() % 2 ? "Key" : "key") + std::to_string(next() % 200) +
                            (next() % 10 == 0 ? std::string(30, 'k') : "");
    const std::string value(lengths[next() % std::size(lengths)], 'v');
    switch (next() % 10) {
      case 0:
      case 1:
        t.Add(key, value);
        break;
      case 2:
        t.SetOne(key, value);
        break;
      case 3: {
        const std::string lookup = collections::FoldKey(key);
        // The caller does the folding here: lookup must be the folded form of key, and the hash
        // must be taken from lookup, or the entry could not be found again under key.
        t.SetOneFolded(key, lookup, collections::KeyHash(lookup), value);
        break;
      }
      case 4:
        t.Set(key, std::vector<std::string>(next() % 4, value));
        break;
      case 5:
        t.SetIndex(key, next() % 3, value);
        break;
      case 6:
        t.Remove(key);
        break;
      case 7:
        // Writes whose text is the map's own.
        if (const std::string* v = t.First(key)) {
          if (next() % 2) {
            t.SetIndex(key, 0, *v);
          } else {
            t.SetOne(key, *v);
          }
        }
        break;
      case 8:
        if (next() % 50 == 0) {
          // Past the keys a Reset keeps storage for.
          for (int i = 0; i < 1100; ++i) t.Add("many" + std::to_string(i), "");
        }
        break;
      default:
        if (next() % 30 == 0) t.Reset();
    }
    check(step);
  }
  // Detaching has to take the bytes that other still holds off the meter, leaving only the share
  // of m.
  other.SetMeter(nullptr);
  EXPECT_EQ(meter.bytes, m.CountHeldBytes());
  m.Reset();
  // Storage kept by Reset still counts, so this compares with a recount and not with zero.
  EXPECT_EQ(meter.bytes, m.CountHeldBytes());
}

// An entry costs its record, not only its text: a value without text still counts.
TEST(Map, EmptyValuesCountWhatTheyHold) {
  collections::MemoryMeter meter;
  collections::Map m(RuleVariable::kArgsPost);
  m.SetMeter(&meter);
  constexpr int64_t kKeys = 10000;
  for (int64_t i = 0; i < kKeys; ++i) m.Add(std::to_string(i), "");
  EXPECT_GE(meter.bytes, kKeys * static_cast<int64_t>(sizeof(collections::Map::Slot) +
                                                      sizeof(collections::Map::KeyValue)));
  const int64_t distinct = meter.bytes;
  m.Reset();
  for (int64_t i = 0; i < kKeys; ++i) m.Add("a", "");
  EXPECT_GE(meter.bytes, kKeys * static_cast<int64_t>(sizeof(collections::Map::KeyValue)));
  // Ten thousand values under one key need the value records but not a slot each, so the total
  // stays below that for distinct keys, even with what Reset kept.
  EXPECT_LT(meter.bytes, distinct);
}

TEST(Persistent, ForwardsWithNameAndCollectionKey) {
  auto engine = std::make_shared<RecordingEngine>();
  collections::Persistent p(RuleVariable::kIP, engine);
  p.Init("1.2.3.4");
  p.SetOne("Score", "5");
  p.Sum("Score", 2);
  p.Set("empty", {});
  EXPECT_EQ(engine->data.at("IP/1.2.3.4/Score"), "7");
  // An empty list writes nothing to the engine, unlike in Map, where the key would still exist.
  EXPECT_FALSE(engine->data.contains("IP/1.2.3.4/empty"));
  // Get and FindString differ for an absent key: Get gives one empty value, FindString no match.
  EXPECT_EQ(p.Get("missing"), (std::vector<std::string>{""}));
  std::vector<MatchData> out;
  p.FindString("missing", out);
  EXPECT_TRUE(out.empty());
  p.FindString("Score", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, "7");
  // Keys are not folded here.
  out.clear();
  p.FindString("score", out);
  EXPECT_TRUE(out.empty());
}

TEST(TransactionVariables, ViewsAndNoop) {
  TransactionVariables v(collections::NoopEngine());
  v.ArgsGet().Add("a", "12");
  v.ArgsGet().Add("bb", "3");
  v.ArgsPath().Add("p", "zzzz");
  v.ArgsPost().Add("b", "2");
  auto size = All(v.ArgsCombinedSize());
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].value, "8");  // a=12, bb=3, b=2: names and values; path arguments do not count

  // Two query arguments, one path and one body argument make four, reported as ARGS and not as the
  // collection they came from.
  auto args = All(v.Args());
  ASSERT_EQ(args.size(), 4u);
  for (const auto& m : args) EXPECT_EQ(m.variable, RuleVariable::kArgs);
  auto names = All(v.ArgsNames());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].value, "a");
  EXPECT_EQ(names[0].variable, RuleVariable::kArgsNames);
  EXPECT_EQ(All(v.ArgsGetNames()).size(), 2u);

  // A Single yields one value even when never set.
  auto uri = All(*v.Lookup(RuleVariable::kRequestURI));
  ASSERT_EQ(uri.size(), 1u);
  EXPECT_EQ(uri[0].value, "");

  for (auto var : {RuleVariable::kAuthType, RuleVariable::kPathInfo, RuleVariable::kFullRequest,
                   RuleVariable::kResBodyError}) {
    EXPECT_TRUE(All(*v.Lookup(var)).empty());
  }
  EXPECT_EQ(v.Lookup(RuleVariable::kJSON), nullptr);
  v.RequestXML().Add("/a", "x");
  EXPECT_EQ(All(*v.Lookup(RuleVariable::kXML)).size(), 1u);

  v.IP().Init("k");
  v.ResBodyError().Set("1");
  // Reset must also clear the persistent collection's key, or the next transaction could read and
  // write under the previous one's.
  v.Reset();
  EXPECT_EQ(v.IP().CollectionKey(), "");
  EXPECT_EQ(v.ResBodyError().Get(), "");
  EXPECT_TRUE(All(v.Args()).empty());
}

// The transaction's own stores (collections, and the matched values behind MATCHED_VAR and
// MATCHED_VARS, written or pending) through matches, resets between rules and between
// transactions: the running count stays equal to a recount.
TEST(TransactionVariables, StoredBytesEqualARecount) {
  TransactionVariables v(collections::NoopEngine());
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) % 10000; };
  const size_t lengths[] = {0, 3, 15, 16, 300, 5000};
  for (int step = 0; step < 5000; ++step) {
    const std::string text(lengths[next() % std::size(lengths)], 'x');
    switch (next() % 8) {
      case 0:
        v.ArgsPost().Add("k" + std::to_string(next() % 50), text);
        break;
      case 1:
        v.RequestBody().Set(text);
        break;
      case 2:
      case 3:
        v.AddMatch(RuleVariable::kArgs, next() % 2 ? text : "", text);
        break;
      case 4:
        // Reading a matched variable writes the pending matches into the collections.
        All(v.MatchedVars());
        break;
      case 5:
        v.ResetMatches();
        break;
      case 6:
        if (next() % 5 == 0) {
          for (int i = 0; i < 300; ++i) v.AddMatch(RuleVariable::kArgs, "k", text);
        }
        break;
      default:
        if (next() % 20 == 0) v.Reset();
    }
    // This ASSERT is in the test body, unlike those in the lambdas above, so the first mismatch
    // ends the test.
    ASSERT_EQ(v.StoredBytes(), v.CountStoredBytes()) << "step " << step;
  }
}

}  // namespace
}  // namespace tessark
