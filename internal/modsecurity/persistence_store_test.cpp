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
