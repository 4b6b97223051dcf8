/*
 * Exercises the in-memory sliding-window counters and the LMDB file that keeps their states from
 * one run to the next. The SlidingWindow tests hand in their times as arguments or through a clock
 * of their own, so the expected numbers are exact. The WindowFileTest cases work in the fixture's
 * directory and open the same file repeatedly, because what matters is what a later open finds
 * there. Before raw LMDB calls or a rewrite of the bytes touch that file, the WindowFile holding
 * it has to be gone.
 */
#include "internal/l7prot/counter.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/l7prot/test_util.h"
#include "internal/l7prot/window_file.h"

namespace vigil::l7prot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A flush list over keys the caller keeps.
DirtyList Batch(const std::vector<std::pair<const std::string*, WindowState>>& items) {
  // Only pointers to the keys are copied, so the strings have to outlive the returned list.
  DirtyList out;
  for (const auto& [k, st] : items) out.push_back({k, st});
  return out;
}

// Takes one key through the rollover cases. The first hit starts the window at its own time, 1000,
// while a rollover puts the start on a multiple of the window: 61000 gives 60000. The estimate is
// taken before the hit is counted, so the first three hits see 0, 1 and 2 and pass, and the fourth
// sees 3 and trips. A hit over the limit is counted all the same, which is why the fifth row
// carries 4 over as the previous count.
TEST(SlidingWindow, EstimatesRolloverAndGrid) {
  RateLimiter rl;
  struct Hit {
    int64_t at_ms;
    bool exceeded;
    WindowState after;
  };
  // Window 60 s, limit 3.
  const Hit hits[] = {
      {1000, false, {0, 1, 1000, 1000}},       {2000, false, {0, 2, 1000, 2000}},
      {3000, false, {0, 3, 1000, 3000}},       {4000, true, {0, 4, 1000, 4000}},  // estimate 3
      {61000, true, {4, 1, 60000, 61000}},      // rolled over: 4 * 59/60 = 3.93
      {121000, false, {1, 1, 120000, 121000}},  // 1 * 59/60 = 0.98
      {241000, false, {0, 1, 240000, 241000}},  // two windows without a hit: prev 0
  };
  // The rows share one limiter, so each starts from the state the row before it left.
  for (const auto& h : hits) {
    SCOPED_TRACE(h.at_ms);
    auto c = rl.CheckWithOverflow("k", 3, 60s, h.at_ms, 0);
    EXPECT_FALSE(c.overflow);
    EXPECT_EQ(c.exceeded, h.exceeded);
    WindowState st;
    ASSERT_TRUE(rl.Get("k", st));
    EXPECT_EQ(st, h.after);
  }
}

TEST(SlidingWindow, LimitZeroAndClockSteppingBack) {
  RateLimiter rl;
  EXPECT_TRUE(rl.CheckWithOverflow("z", 0, 10s, 5000, 0).exceeded) << "first hit already";
  // Ten hits in the previous window, none in the current one, which starts at 100000. At 95000 the
  // elapsed part is -5000 of 10000 ms, so the previous window weighs 1 + 0.5.
  WindowState st{10, 0, 100000, 100000};
  // The clock stepped back 5 s: no rollover, weight 1.5, estimate 15.
  EXPECT_TRUE(SlidingWindowHit(st, 15, 10s, 95000));
  EXPECT_EQ(st.CurrWindowStart, 100000);
  EXPECT_EQ(st.CurrCount, 1);
  // A fresh copy, since the call above already counted its hit. The same estimate of 15 stays
  // under a limit of 16, which pins the limit from both sides.
  WindowState st2{10, 0, 100000, 100000};
  EXPECT_FALSE(SlidingWindowHit(st2, 16, 10s, 95000));
}

TEST(SlidingWindow, OverflowOnlyForNewKeys) {
  RateLimiter rl;
  // With a cap of 2, `a` and `b` fill the limiter and `c` is turned away. Overflow and exceeded
  // are separate answers: a key that is not stored is not measured against its limit.
  rl.CheckWithOverflow("a", 10, 10s, 1000, 2);
  rl.CheckWithOverflow("b", 10, 10s, 1000, 2);
  auto c = rl.CheckWithOverflow("c", 10, 10s, 1000, 2);
  EXPECT_TRUE(c.overflow);
  EXPECT_FALSE(c.exceeded);
  WindowState st;
  EXPECT_FALSE(rl.Get("c", st)) << "nothing stored";
  // A key that already has a state is still counted at the cap, so this second hit brings `a` to
  // 2.
  EXPECT_FALSE(rl.CheckWithOverflow("a", 10, 10s, 1000, 2).overflow);
  ASSERT_TRUE(rl.Get("a", st));
  EXPECT_EQ(st.CurrCount, 2);
  EXPECT_EQ(rl.Size(), 2);
  EXPECT_FALSE(rl.CheckWithOverflow("c", 10, 10s, 1000, 0).overflow) << "0: no cap";
}

// Eight threads offer 8 * 500 = 4000 different keys to a cap of 1000, so exactly 3000 are refused
// however the threads interleave. Reading the size and raising it in two separate steps could let
// extra keys in here, because keys on different shards are not held apart by a common lock.
TEST(SlidingWindow, CapHoldsUnderConcurrentNewKeys) {
  RateLimiter rl;
  std::vector<std::thread> threads;
  std::atomic<int> overflows{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto c = rl.CheckWithOverflow("k" + std::to_string(t) + "_" + std::to_string(i), 5, 10s,
                                      1000, 1000);
        if (c.overflow) ++overflows;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rl.Size(), 1000);
  EXPECT_EQ(overflows.load(), 3000);
}

TEST(SlidingWindow, FlushCleanupAndPurge) {
  RateLimiter rl;
  int64_t now = 10 * 3600 * 1000;
  rl.SetClock([&] { return now; });
  // Cleanup drops what is older than the age, not what is exactly that old: `old` lies 3600001 ms
  // back and goes, `edge` lies 3600000 ms back and stays.
  rl.CheckWithOverflow("old", 5, 10s, now - 3600 * 1000 - 1, 0);
  rl.CheckWithOverflow("edge", 5, 10s, now - 3600 * 1000, 0);
  rl.CheckWithOverflow("rule_1:1.2.3.4", 5, 10s, now, 0);
  auto removed = rl.Cleanup(1h);
  ASSERT_EQ(removed, std::vector<std::string>{"old"});
  auto dirty = rl.FlushDirty();
  EXPECT_EQ(dirty.size(), 2u) << "the removed key left the changed set too";
  // The key pointers are read here, before the next PurgeKeys may free a key they point at.
  for (const auto& d : dirty) EXPECT_NE(*d.key, "old");
  EXPECT_TRUE(rl.FlushDirty().empty()) << "nothing changed since";
  rl.CheckWithOverflow("edge", 5, 10s, now, 0);
  removed = rl.PurgeKeys([](std::string_view k) { return k.starts_with("rule_"); });
  EXPECT_EQ(removed, std::vector<std::string>{"rule_1:1.2.3.4"});
  dirty = rl.FlushDirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(*dirty[0].key, "edge");
  EXPECT_EQ(dirty[0].state.LastHitMs, now);
  EXPECT_EQ(rl.Size(), 1);
  // Loaded states replace those in memory and are not marked changed.
  rl.LoadState({{"edge", WindowState{7, 8, 9, 10}}, {"new", WindowState{1, 2, 3, 4}}});
  EXPECT_TRUE(rl.FlushDirty().empty());
  WindowState st;
  ASSERT_TRUE(rl.Get("edge", st));
  EXPECT_EQ(st, (WindowState{7, 8, 9, 10}));
  EXPECT_EQ(rl.Size(), 2);
}

class WindowFileTest : public testing::TempDirTest {
 protected:
  // The files set aside in the directory, in name order.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("l7prot.db.damaged-")) {
        out.push_back(e.path().string());
      }
    }
    // directory_iterator yields the entries in no particular order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WindowFileTest, RoundTripAndRecordLayout) {
  // The fields all differ, one is negative, and the window start has eight different bytes, so a
  // swapped field or a wrong byte order shows up.
  const WindowState st{1, -2, 0x0102030405060708, 4};
  const std::string rec = EncodeWindowState(st);
  ASSERT_EQ(rec.size(), 32u);
  // The third of four 8-byte fields begins at byte 16. Its lowest byte, 08, comes first: the
  // record is little-endian.
  EXPECT_EQ(rec.substr(16, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(DecodeWindowState(rec).value(), st);
  EXPECT_EQ(DecodeWindowState(rec.substr(1)).error().text(), "invalid window state size: 31");

  auto f = WindowFile::Open(dir_.string());
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ((fs::status(dir_ / "l7prot.db").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string k1 = "default:1.2.3.4", k2 = "rule_2:::1", k3 = "default:5.6.7.8";
  ASSERT_TRUE((*f)->SaveBatch(Batch({{&k1, st}, {&k2, WindowState{5, 6, 7, 8}}})).has_value());
  // Deleting a key that has no record is not an error and does not stop the other deletion.
  ASSERT_TRUE((*f)->DeleteBatch({"rule_2:::1", "never-there"}).has_value());
  // A key LMDB cannot hold is left out instead of failing the batch.
  const std::string huge = "default:fe80::1%" + std::string(600, 'z');
  // The long key has 616 bytes, while LMDB by default takes at most 511. `k3` shares the batch to
  // show that the rest is still written.
  ASSERT_TRUE((*f)->SaveBatch(Batch({{&huge, st}, {&k3, st}})).has_value());
  // `f` is still in scope when the same file is opened again below, so it is closed by hand.
  ASSERT_TRUE((*f)->Close().has_value());

  auto g = WindowFile::Open(dir_.string());
  ASSERT_TRUE(g.has_value());
  auto loaded = (*g)->Load();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].first, "default:1.2.3.4");
  EXPECT_EQ((*loaded)[0].second, st);
  EXPECT_EQ((*loaded)[1].first, "default:5.6.7.8");
}

TEST_F(WindowFileTest, RecordsOfOtherSizesAreSkippedAndKept) {
  ASSERT_TRUE(WindowFile::Open(dir_.string()).has_value());  // creates the bucket, then closes
  // Write two odd records with LMDB directly.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // LMDB allows no named databases unless their number is set before the environment is opened.
  mdb_env_set_maxdbs(env, 1);
  ASSERT_EQ(mdb_env_open(env, (dir_ / "l7prot.db").c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "windows", 0, &dbi), 0);
  // One byte less and one byte more than a valid record, so a check for a minimum size alone would
  // not pass.
  for (size_t n : {31, 33}) {
    std::string key = "odd" + std::to_string(n), val(n, 'x');
    MDB_val k{key.size(), key.data()}, v{val.size(), val.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  // LMDB must not have the same file open twice in one process, so this comes before WindowFile
  // opens it.
  mdb_env_close(env);

  {
    auto f = WindowFile::Open(dir_.string());
    ASSERT_TRUE(f.has_value());
    auto loaded = (*f)->Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    const std::string k = "k";
    // A save into the same database, to see that writing does not clear out the records Load
    // passed over.
    ASSERT_TRUE((*f)->SaveBatch(Batch({{&k, WindowState{}}})).has_value());
  }
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 1);
  ASSERT_EQ(
      mdb_env_open(env, (dir_ / "l7prot.db").c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600),
      0);
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "windows", 0, &dbi), 0);
  MDB_stat stat;
  ASSERT_EQ(mdb_stat(txn, dbi, &stat), 0);
  EXPECT_EQ(stat.ms_entries, 3u) << "the odd records stay";
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

TEST_F(WindowFileTest, OpenFailuresNameThePath) {
  const std::string missing = (dir_ / "missing").string();
  auto f = WindowFile::Open(missing);
  ASSERT_FALSE(f.has_value());
  // A directory that is not there is reported as an error, unlike the damaged files below, which
  // are replaced.
  EXPECT_EQ(f.error().text(), "open " + missing + "/l7prot.db: no such file or directory");

  // An LMDB file of someone else's, or no LMDB file at all: kept under another name, and a
  // fresh file takes its place.
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 2);
    ASSERT_EQ(mdb_env_open(env, (dir_ / "l7prot.db").c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "accounts", MDB_CREATE, &dbi), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  const auto size = fs::file_size(dir_ / "l7prot.db");
  const std::string path = (dir_ / "l7prot.db").string();
  f = WindowFile::Open(dir_.string());
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_TRUE((*f)->Load().value().empty());
  // Drops the WindowFile and with it the hold on the file, whose path is written over further
  // down.
  f = std::unexpected(Error("closed"));
  EXPECT_EQ(Count(ErrorLog(), "ERROR: l7prot: window-state file \"" + path +
                                  "\" is damaged (the file holds other data than window states), "
                                  "set aside as \"" +
                                  path + ".damaged-"),
            1)
      << ErrorLog();
  auto aside = SetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), size);  // as it was

  // Plain text is refused by LMDB itself, whereas the file before was valid LMDB and was judged by
  // its contents.
  std::ofstream(path) << "SQLite format 3, not a window file at all........";
  f = WindowFile::Open(dir_.string());
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(Count(ErrorLog(), "\" is damaged (MDB_INVALID"), 1) << ErrorLog();
  EXPECT_EQ(SetAside().size(), 2u);
}

TEST_F(WindowFileTest, SecondHolderWaitsThenFails) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The file has to be held by another process. Two pipes order the steps: a byte on `ready` tells
  // whether the child got the file, and a byte on `release` lets it end.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto f = WindowFile::Open(dir_.string());
    char c = f.has_value() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);  // hold the file until the parent is done
    // Leaves without running destructors or the exit handlers inherited from the parent; the hold
    // on the file ends with the process.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const auto start = std::chrono::steady_clock::now();
  auto f = WindowFile::Open(dir_.string(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().text().find((dir_ / "l7prot.db").string()), std::string::npos);
  EXPECT_NE(f.error().text().find("timeout"), std::string::npos);
  (void)!write(release[1], "x", 1);
  int status = 0;
  // Until the child has really ended it may still hold the file, and the open below would run into
  // that.
  waitpid(child, &status, 0);
  // Once the holder is gone the file opens at once.
  EXPECT_TRUE(WindowFile::Open(dir_.string(), 300ms).has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(WindowFileTest, DamagedFilesAreSetAsideForFreshOnes) {
  const fs::path path = dir_ / "l7prot.db";
  {
    auto f = WindowFile::Open(dir_.string());
    ASSERT_TRUE(f.has_value());
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i)
      keys.push_back(fmt::format("default:10.0.{}.{}", i / 256, i % 256));
    // Built only once `keys` is complete: a growing vector moves its strings, and the batch points
    // at them.
    DirtyList batch;
    for (const auto& k : keys) batch.push_back({&k, WindowState{1, 2, 3, 4}});
    ASSERT_TRUE((*f)->SaveBatch(batch).has_value());
  }
  const std::string good = testing::ReadText(path);
  ASSERT_GT(good.size(), 16u * 4096);
  // A damaged file is set aside and a fresh one used, or (when every page it reaches still
  // reads) taken and used; either way persistence goes on.
  auto open_damaged = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Whether Open replaced the file is told by counting: one more file set aside means a fresh
    // one is in use.
    const size_t before = SetAside().size();
    auto f = WindowFile::Open(dir_.string());
    EXPECT_TRUE(f.has_value()) << f.error().text();
    if (!f) return false;
    const bool fresh = SetAside().size() == before + 1;
    auto loaded = (*f)->Load();
    EXPECT_TRUE(loaded.has_value());
    if (fresh) {
      EXPECT_TRUE(loaded->empty());
    }
    const std::string k = "default:192.0.2.1";
    EXPECT_TRUE((*f)->SaveBatch({{&k, WindowState{}}}).has_value());
    return fresh;
  };
  // Cut short: LMDB reads the older of its two states, whose pages all lie in the first half,
  // or faults on pages past the end.
  (void)open_damaged(good.substr(0, good.size() / 2));
  // Garbled pages (the two meta pages intact): LMDB faults on several of these.
  std::mt19937 rng(1);
  int set_aside = 0;
  for (int round = 0; round < 6; ++round) {
    std::string bytes = good;
    // Leaves the first two 4096-byte pages alone and overwrites about one byte in fifty after
    // them, some 80 per page.
    for (size_t i = 2 * 4096; i < bytes.size(); ++i) {
      if (rng() % 50 == 0) bytes[i] = static_cast<char>(rng());
    }
    set_aside += open_damaged(bytes);
  }
  // At least one round has to end in a replacement, or the rounds would not have tested it.
  EXPECT_GT(set_aside, 0);
  // The intact file still opens with its records.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
  auto f = WindowFile::Open(dir_.string());
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ((*f)->Load().value().size(), 5000u);
  f->reset();
  // Something that is not a file at all stands in its place.
  fs::remove(path);
  // A directory with something in it, which a plain remove of the path could not clear away.
  fs::create_directories(path / "x");
  const size_t before = SetAside().size();
  f = WindowFile::Open(dir_.string());
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(SetAside().size(), before + 1);
  EXPECT_EQ(Count(ErrorLog(), "\" is damaged (not a regular file)"), 1) << ErrorLog();
  EXPECT_TRUE((*f)->Load().value().empty());
}

}  // namespace
}  // namespace vigil::l7prot
