#include "internal/reload_coalescer/reload_coalescer.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace vigil::reload_coalescer {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Coalescer, ManyTriggersWithinATickGiveOneReload) {
  Coalescer c(1h);  // ticks driven by hand
  for (int i = 0; i < 5; ++i) c.Trigger();
  EXPECT_FALSE(Readable(c.C()));
  c.Tick();
  EXPECT_TRUE(Readable(c.C()));
  // A trigger while a token still waits is merged into it.
  c.Trigger();
  c.Tick();
  EXPECT_TRUE(c.Receive());
  EXPECT_FALSE(c.Receive());
  EXPECT_FALSE(Readable(c.C()));
  c.Tick();
  EXPECT_FALSE(c.Receive());
}

TEST(Coalescer, DrainDropsPendingAndWaiting) {
  Coalescer c(1h);
  c.Drain();  // empty: returns at once
  c.Trigger();
  c.Tick();
  c.Trigger();
  c.Drain();
  EXPECT_FALSE(Readable(c.C()));
  c.Tick();
  EXPECT_FALSE(c.Receive());
}

TEST(Coalescer, TickerDeliversAndCloseStopsIt) {
  Coalescer c(20ms);
  c.Trigger();
  pollfd p{c.C(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(c.Receive());
  c.Close();
  c.Trigger();  // safe after Close; nothing is delivered any more
  EXPECT_EQ(::poll(&p, 1, 100), 0);
}

}  // namespace
}  // namespace vigil::reload_coalescer
