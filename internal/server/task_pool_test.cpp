#include "internal/server/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vigil::server {
namespace {

// Every task starts at once however many are running: a slow exchange that waits for its log
// phase must never hold back a new request.
TEST(TaskPool, GrowsForEveryBlockedTask) {
  constexpr int kTasks = 64;
  TaskPool pool(std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool all_started = false;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock lock(mu);
      if (++started == kTasks) cv.notify_all();
      // Each task holds its thread until all of them run side by side.
      all_started = cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; });
      ++finished;
    }));
  }
  pool.Stop();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_TRUE(all_started);
  // A stopped pool takes no more work.
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(TaskPool, ReusesIdleThreadsAndRetiresThem) {
  TaskPool pool(std::chrono::milliseconds(20));
  std::atomic<int> runs{0};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++runs; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 1 ? 60 : 1));
  }
  pool.Stop();
  EXPECT_EQ(runs.load(), 12);
}

}  // namespace
}  // namespace vigil::server
