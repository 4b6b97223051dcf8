#include "internal/file_watch/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace vigil::file_watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short debounce so that bursts and waits stay well under a second.
constexpr auto kDebounceTest = 120ms;

// Counts callback runs and lets a test wait for them.
class Counter {
 public:
  // `debounce`: the watcher's, so that an extra run has time to show up.
  explicit Counter(std::chrono::milliseconds debounce = kDebounceTest) : debounce_(debounce) {}
  EventCallback Callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Waits until at least `n` runs happened (or a generous time-out), then lets a possible
  // extra run show up before returning the count.
  int WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 3s, [&] { return count_ >= n; });
    cv_.wait_for(lock, debounce_ * 2, [&] { return count_ > n; });
    return count_;
  }
  int Now() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  const std::chrono::milliseconds debounce_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_watch_testXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& path, const std::string& text = "x") {
    std::ofstream(path) << text;
  }

  std::string dir_;
};

TEST_F(WatchTest, EditorAndPackageManagerPatternsRunOncePerBurst) {
  const std::string conf = dir_ + "/vigild.conf";
  Write(conf);
  Write(dir_ + "/other.conf");
  // A longer debounce than elsewhere: the burst below must stay one burst even when a loaded
  // machine stretches the pauses between its writes.
  constexpr auto kBurstDebounce = 400ms;
  auto w = NewFileWatcher(kBurstDebounce);
  Counter c(kBurstDebounce);
  ASSERT_TRUE(w->WatchFiles(kActionNone, c.Callback(), {conf}).has_value());

  // Write in place, ten times in a burst that lasts longer than the debounce: every write
  // starts the wait again.
  for (int i = 0; i < 10; ++i) {
    Write(conf, std::to_string(i));
    std::this_thread::sleep_for(kBurstDebounce / 8);
  }
  EXPECT_EQ(c.WaitFor(1), 1);

  // Rename a temporary file over it.
  Write(dir_ + "/.vigild.conf.tmp");
  fs::rename(dir_ + "/.vigild.conf.tmp", conf);
  EXPECT_EQ(c.WaitFor(2), 2);

  // Delete and re-create.
  fs::remove(conf);
  Write(conf);
  EXPECT_EQ(c.WaitFor(3), 3);

  // Another file in the same directory, and a write without a close, run nothing.
  Write(dir_ + "/other.conf", "y");
  {
    std::ofstream f(conf, std::ios::app);
    f << "partial";
    f.flush();
    std::this_thread::sleep_for(kBurstDebounce * 3);
    EXPECT_EQ(c.Now(), 3);
  }
  EXPECT_EQ(c.WaitFor(4), 4);  // the close that follows counts
  w->Stop();
}

TEST_F(WatchTest, ActionOnAddAndRegistrationErrors) {
  const std::string a = dir_ + "/a", b = dir_ + "/b", d = dir_ + "/d";
  Write(a);
  auto w = NewFileWatcher(kDebounceTest);
  Counter blocking, background, never;
  ASSERT_TRUE(w->WatchFiles(kActionBlocking, blocking.Callback(), {a}).has_value());
  EXPECT_EQ(blocking.Now(), 1);  // ran before WatchFiles returned
  ASSERT_TRUE(w->WatchFiles(kActionNonBlocking, background.Callback(), {b}).has_value());
  EXPECT_EQ(background.WaitFor(1), 1);
  ASSERT_TRUE(w->WatchFiles(kActionNone, never.Callback(), {d}).has_value());

  Write(dir_ + "/plain");
  struct Case {
    std::vector<std::string> paths;
    bool with_callback;
    std::string err;
  };
  const Case cases[] = {
      {{dir_ + "/x"}, false, "FileWatcher error: callback cannot be nil"},
      {{""}, true, "FileWatcher error: file path is undefined"},
      {{a}, true, "FileWatcher error: " + a + ": file path is already registered"},
      {{dir_ + "/plain/f"}, true, "FileWatcher error: \"" + dir_ + "/plain\" is not a directory"},
  };
  for (const auto& c : cases) {
    auto st = w->WatchFiles(kActionNone, c.with_callback ? never.Callback() : nullptr, c.paths);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.err);
  }
  // The first registration of `a` keeps working.
  Write(a, "changed");
  EXPECT_EQ(blocking.WaitFor(2), 2);
  EXPECT_EQ(never.Now(), 0);
  w->Stop();
}

TEST_F(WatchTest, WaitsForMissingDirectories) {
  const std::string nested = dir_ + "/x/y/z";
  const std::string file = nested + "/agent.yaml";
  auto w = NewFileWatcher(kDebounceTest);
  Counter c;
  ASSERT_TRUE(w->WatchFiles(kActionBlocking, c.Callback(), {file}).has_value());
  EXPECT_EQ(c.Now(), 0);  // no run at registration for a deferred path

  auto d = NewPlainDirWatcher(kDebounceTest);
  Counter dc;
  ASSERT_TRUE(d->WatchDir(dc.Callback(), nested, {"*.yaml"}).has_value());

  fs::create_directories(nested);
  // The watches are set up level by level after the directories appear: keep writing until
  // the callback runs.
  for (int i = 0; i < 20 && c.Now() == 0; ++i) {
    Write(file, std::to_string(i));
    std::this_thread::sleep_for(kDebounceTest * 2);
  }
  EXPECT_GE(c.WaitFor(1), 1);
  EXPECT_GE(dc.WaitFor(1), 1);
  w->Stop();
  d->Stop();
}

// A file written in the instant between a directory's creation and the watch on it leaves no
// event; the hook writes it exactly there, so the watchers must find it by looking.
TEST_F(WatchTest, FileWrittenRightAfterDirectoryAppearsIsSeen) {
  const std::string rules = dir_ + "/modsecurity.d";
  const std::string agent_dir = dir_ + "/agent";
  const std::string agent = agent_dir + "/merged.config";
  SetDirAppearedHookForTesting([&](const std::string& d) {
    if (d == rules) {
      Write(rules + "/.swap.tmp");  // not a match: alone it would run nothing
      Write(rules + "/10-new.conf");
    }
    if (d == agent_dir) Write(agent);
  });
  auto d = NewPlainDirWatcher(kDebounceTest);
  auto w = NewFileWatcher(kDebounceTest);
  Counter dc, fc;
  ASSERT_TRUE(d->WatchDir(dc.Callback(), rules, {"*.conf", "*.custom"}).has_value());
  ASSERT_TRUE(w->WatchFiles(kActionBlocking, fc.Callback(), {agent}).has_value());
  fs::create_directory(rules);
  fs::create_directory(agent_dir);
  EXPECT_EQ(dc.WaitFor(1), 1);
  EXPECT_EQ(fc.WaitFor(1), 1);
  d->Stop();
  w->Stop();
  SetDirAppearedHookForTesting({});

  // A directory with only non-matching entries runs nothing when it appears.
  const std::string quiet = dir_ + "/quiet.d";
  auto q = NewPlainDirWatcher(kDebounceTest);
  Counter qc;
  ASSERT_TRUE(q->WatchDir(qc.Callback(), quiet, {"*.conf"}).has_value());
  fs::create_directory(dir_ + "/staged");
  fs::create_directory(dir_ + "/staged/sub.conf");
  Write(dir_ + "/staged/readme.txt");
  fs::rename(dir_ + "/staged", quiet);
  std::this_thread::sleep_for(kDebounceTest * 3);
  EXPECT_EQ(qc.Now(), 0);
  // ...and the watch is in place afterwards.
  Write(quiet + "/a.conf");
  EXPECT_EQ(qc.WaitFor(1), 1);
  q->Stop();
}

// A rule-set directory prepared elsewhere and renamed into place is noticed, with its files.
TEST_F(WatchTest, DirectoryRenamedIntoPlaceIsSeen) {
  const std::string rules = dir_ + "/etc/modsecurity.d";
  fs::create_directory(dir_ + "/etc");
  auto d = NewPlainDirWatcher(kDebounceTest);
  Counter c;
  ASSERT_TRUE(d->WatchDir(c.Callback(), rules, {"*.conf"}).has_value());
  fs::create_directory(dir_ + "/staged");
  Write(dir_ + "/staged/crs.conf");
  fs::rename(dir_ + "/staged", rules);
  EXPECT_EQ(c.WaitFor(1), 1);
  d->Stop();
}

TEST_F(WatchTest, DirectoryWatcherMatchesNamesPerBatch) {
  auto d = NewPlainDirWatcher(kDebounceTest);
  Counter c;
  ASSERT_TRUE(d->WatchDir(c.Callback(), dir_, {"*.conf", "*.custom"}).has_value());

  // An editor's swap file alone runs nothing; neither does a sub-directory.
  Write(dir_ + "/.rules.conf.swp");
  fs::create_directory(dir_ + "/sub.conf");
  std::this_thread::sleep_for(kDebounceTest * 3);
  EXPECT_EQ(c.Now(), 0);

  // A package replacing many rule files: one run. An empty new file counts by its close.
  for (int i = 0; i < 5; ++i) Write(dir_ + "/r" + std::to_string(i) + ".conf");
  Write(dir_ + "/empty.custom", "");
  EXPECT_EQ(c.WaitFor(1), 1);

  fs::remove(dir_ + "/r0.conf");
  EXPECT_EQ(c.WaitFor(2), 2);

  // A malformed pattern only warns.
  Counter bad;
  ASSERT_TRUE(d->WatchDir(bad.Callback(), dir_ + "/sub.conf", {"[", "*.conf"}).has_value());
  Write(dir_ + "/sub.conf/a.conf");
  std::this_thread::sleep_for(kDebounceTest * 3);
  EXPECT_EQ(bad.Now(), 0);

  Write(dir_ + "/plainfile");
  EXPECT_EQ(d->WatchDir(c.Callback(), dir_ + "/plainfile", {"*"}).error().text(),
            "not a directory");
  d->Stop();
}

TEST_F(WatchTest, StopCancelsPendingTimerAndWaitsForRunningCallback) {
  const std::string f = dir_ + "/f";
  Write(f);
  {
    auto w = NewFileWatcher(200ms);
    Counter c;
    ASSERT_TRUE(w->WatchFiles(kActionNone, c.Callback(), {f}).has_value());
    Write(f, "1");
    std::this_thread::sleep_for(20ms);  // the event is in, its timer pending
    w->Stop();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(c.Now(), 0);
  }
  {
    auto w = NewFileWatcher(kDebounceTest);
    std::atomic<bool> started{false}, finished{false};
    ASSERT_TRUE(w->WatchFiles(kActionNone,
                              [&] {
                                started = true;
                                std::this_thread::sleep_for(150ms);
                                finished = true;
                              },
                              {f})
                    .has_value());
    Write(f, "2");
    for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started);
    w->Stop();
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace vigil::file_watch
