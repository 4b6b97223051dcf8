#include "internal/modsecurity/persistence_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vigil::modsecurity {
namespace {

struct FakeClock {
  std::atomic<int64_t> now{1000};
  InMemoryPersistenceEngine::Clock fn() {
    return [this] { return now.load(); };
  }
};

class StoreTest : public ::testing::Test {
 protected:
  FakeClock clock;
  InMemoryPersistenceEngine store{{.clock = clock.fn(), .start_cleanup = false}};
  std::string Get(std::string_view name, std::string_view key = "1.2.3.4") {
    return *store.Get("IP", key, name);
  }
};

TEST_F(StoreTest, SumSetAndMetadata) {
  ASSERT_TRUE(store.Sum("IP", "1.2.3.4", "hits", 5));
  clock.now += 2;
  ASSERT_TRUE(store.Sum("IP", "1.2.3.4", "hits", 5));
  EXPECT_EQ(Get("hits"), "10");
  EXPECT_EQ(Get("UPDATE_COUNTER"), "2");
  EXPECT_EQ(Get("IS_NEW"), "0");
  EXPECT_EQ(Get("UPDATE_RATE"), "1");  // 2 updates in 2 seconds
  EXPECT_EQ(Get("CREATE_TIME"), "1000");
  EXPECT_EQ(Get("LAST_UPDATE_TIME"), "1002");
  EXPECT_EQ(Get("TIMEOUT"), "4602");
  EXPECT_EQ(Get("KEY"), "1.2.3.4");
  EXPECT_EQ(Get("key"), "");  // ordinary variable lookup

  // A text value counts as 0 in Sum.
  ASSERT_TRUE(store.Set("IP", "1.2.3.4", "t", "5"));
  ASSERT_TRUE(store.Sum("IP", "1.2.3.4", "t", 1));
  EXPECT_EQ(Get("t"), "1");

  ASSERT_TRUE(store.Remove("IP", "1.2.3.4", "t"));
  EXPECT_EQ(Get("t"), "");
}

TEST_F(StoreTest, TimeoutSetting) {
  // Lower-case timeout on a missing record creates it without counting an update.
  ASSERT_TRUE(store.Set("IP", "k", "timeout", "60"));
  EXPECT_EQ(Get("TIMEOUT", "k"), "1060");
  EXPECT_EQ(Get("UPDATE_COUNTER", "k"), "0");
  EXPECT_EQ(Get("IS_NEW", "k"), "1");

  auto bad = store.Set("IP", "k", "TIMEOUT", "soon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid timeout value: soon");
  EXPECT_EQ(Get("TIMEOUT", "k"), "1060");
  ASSERT_FALSE(store.Set("IP", "other", "TIMEOUT", "x"));
  EXPECT_EQ(store.RecordCount(), 1u);

  // Later updates push the time-out by the new lifetime.
  clock.now += 10;
  ASSERT_TRUE(store.Set("IP", "k", "a", "x"));
  EXPECT_EQ(Get("TIMEOUT", "k"), "1070");
}

TEST_F(StoreTest, ReadsNeverCreate) {
  EXPECT_EQ(Get("KEY", "nobody"), "");
  auto all = store.All("IP", "nobody");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  ASSERT_TRUE(store.Remove("IP", "nobody", "x"));
  ASSERT_TRUE(store.SetTTL("IP", "ttl-only", "missing", 5));  // creates the record, not the var
  EXPECT_EQ(store.RecordCount(), 1u);
  EXPECT_EQ(Get("missing", "ttl-only"), "");
}

TEST_F(StoreTest, VariableExpiryAndCleanup) {
  ASSERT_TRUE(store.Set("IP", "k", "block", "1"));
  ASSERT_TRUE(store.Set("IP", "k", "keep", "1"));
  ASSERT_TRUE(store.SetTTL("IP", "k", "block", 10));
  clock.now += 9;
  EXPECT_EQ(Get("block", "k"), "1");
  clock.now += 1;
  EXPECT_EQ(Get("block", "k"), "");  // expired at exactly now + 10
  auto all = store.All("IP", "k");
  EXPECT_FALSE(all->contains("block"));
  EXPECT_EQ(all->at("keep"), "1");
  EXPECT_EQ(all->at("KEY"), "k");
  EXPECT_EQ(all->size(), 8u);

  // Expired, with a Sum: starts again from 0.
  ASSERT_TRUE(store.Set("IP", "k", "n", "x"));
  clock.now += 1;
  store.Sweep(clock.now);
  ASSERT_TRUE(store.Sum("IP", "k", "block", 2));
  EXPECT_EQ(Get("block", "k"), "2");
}

TEST_F(StoreTest, UntouchedRecordIsRemovedAfterTimeout) {
  ASSERT_TRUE(store.Set("IP", "k", "timeout", "5"));
  store.Sweep(1005);
  EXPECT_EQ(store.RecordCount(), 1u);
  store.Sweep(1006);
  EXPECT_EQ(store.RecordCount(), 0u);
  EXPECT_EQ(Get("KEY", "k"), "");
}

// The clean-up drops a variable in its first round after the variable's expiry, however its
// expiry was moved: a dropped variable stays missing, so SetTTL no longer brings it back.
TEST_F(StoreTest, CleanupDropsVariablesWhateverTheirExpiryHistory) {
  auto revived = [&](std::string_view name) {
    EXPECT_TRUE(store.SetTTL("IP", "k", name, 1000));
    return Get(name, "k");
  };
  for (const char* name : {"late", "early", "reset", "moved"}) {
    ASSERT_TRUE(store.Set("IP", "k", name, "v"));
  }
  ASSERT_TRUE(store.SetTTL("IP", "k", "late", 100));  // 1100
  ASSERT_TRUE(store.SetTTL("IP", "k", "early", 10));  // 1010
  ASSERT_TRUE(store.SetTTL("IP", "k", "reset", 5));   // 1005, then cleared by a new value
  ASSERT_TRUE(store.Set("IP", "k", "reset", "v"));
  ASSERT_TRUE(store.SetTTL("IP", "k", "moved", 200));  // 1200 ...
  store.Sweep(1050);
  EXPECT_EQ(store.RecordCount(), 1u);
  ASSERT_TRUE(store.Sum("IP", "k", "n", 1));  // keeps the record alive
  clock.now = 1050;
  ASSERT_TRUE(store.SetTTL("IP", "k", "moved", 2));  // ... now 1052
  store.Sweep(1060);
  store.Sweep(1200);  // "late" goes too; the record lives until 1050 + 3600
  EXPECT_EQ(revived("early"), "");
  EXPECT_EQ(revived("moved"), "");
  EXPECT_EQ(revived("late"), "");
  EXPECT_EQ(revived("reset"), "v");
  EXPECT_EQ(Get("n", "k"), "1");
}

// Many records over the whole table: the clean-up removes exactly the expired ones and leaves
// the others whole.
TEST_F(StoreTest, CleanupOverManyRecords) {
  constexpr int kRecords = 5000;
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = std::to_string(i);
    ASSERT_TRUE(store.Set("IP", key, "timeout", i % 3 ? "100" : "10"));
    if (i % 3 != 2) {
      ASSERT_TRUE(store.Set("IP", key, "v", key));
    }
  }
  store.Sweep(1011);  // records 0, 3, 6... expired at 1010
  EXPECT_EQ(store.RecordCount(), kRecords - (kRecords + 2) / 3);
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = std::to_string(i);
    SCOPED_TRACE(key);
    EXPECT_EQ(Get("KEY", key), i % 3 ? key : "");
    EXPECT_EQ(Get("v", key), i % 3 == 1 ? key : "");
  }
  store.Sweep(1101);
  EXPECT_EQ(store.RecordCount(), 0u);
}

TEST(StoreConcurrency, HotKeySumsAreExact) {
  InMemoryPersistenceEngine store({.start_cleanup = false});
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(store.Sum("GLOBAL", "", "n", 1));
    });
  }
  threads.clear();
  EXPECT_EQ(*store.Get("GLOBAL", "", "n"), std::to_string(kThreads * kPerThread));
}

// Writers racing with the clean-up of an expired record must never lose an update: every Sum
// lands either in the old record (which the update keeps alive) or in a new one.
TEST(StoreConcurrency, CleanupNeverLosesUpdates) {
  std::atomic<int64_t> now{1000};
  InMemoryPersistenceEngine store(
      {.clock = [&] { return now.load(); }, .default_ttl = 1, .start_cleanup = false});
  constexpr int kRounds = 300, kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "r" + std::to_string(round);
    ASSERT_TRUE(store.Set("IP", key, "timeout", "1"));
    now += 5;  // the record is now expired
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&] {
        while (!go) {
        }
        ASSERT_TRUE(store.Sum("IP", key, "n", 1));
      });
    }
    threads.emplace_back([&] {
      while (!go) {
      }
      store.Sweep(now.load());
    });
    go = true;
    threads.clear();
    EXPECT_EQ(*store.Get("IP", key, "n"), std::to_string(kWriters)) << "round " << round;
  }
}

TEST(StoreLifecycle, BackgroundCleanupAndClose) {
  InMemoryPersistenceEngine store;
  ASSERT_TRUE(store.Close());
  ASSERT_TRUE(store.Close());
  auto a = GetEngineInstance();
  auto b = GetEngineInstance();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace vigil::modsecurity
