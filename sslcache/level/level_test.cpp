/*
 * Checks filtering, line endings and the prefix against a string writer and a fixed clock, and the
 * exit status of a fatal message in a death test.
 */
#include "sslcache/level/level.h"

#include <gtest/gtest.h>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

namespace sslcache::level {
namespace {

TEST(Level, ThresholdAndLines) {
  fsys::StringWriter out;
  SetOutput(&out);
  // The prefix shows local time, so the expected 07:08:09 needs a local zone at UTC.
  SetClockForTest([] { return std::chrono::system_clock::from_time_t(1709622489); });
  SetLevel(kInfo);
  Debugf("dropped {}", 1);
  Tracef("dropped {}", 2);
  Infof("kept {}", 3);
  Errorf("error {}\n", 4);  // a line feed is added only when missing
  Error("plain");
  SetLevel(kTrace);
  Debugf("debug {}", 5);
  Tracef("trace {}", 6);
  SetPrefix(false);
  Print("no prefix");
  EXPECT_EQ(out.text,
            "2024/03/05 07:08:09 kept 3\n"
            "2024/03/05 07:08:09 error 4\n"
            "2024/03/05 07:08:09 plain\n"
            "2024/03/05 07:08:09 debug 5\n"
            "2024/03/05 07:08:09 trace 6\n"
            "no prefix\n");
  // Log state is process-wide and points at the local writer, so it is reset before the writer
  // goes away.
  SetPrefix(true);
  SetLevel(kInfo);
  SetClockForTest(nullptr);
  SetOutput(nullptr);
  EXPECT_EQ(&Output(), &fsys::Stderr());
}

TEST(LevelDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Fatalf("get user failed: {}", "user: unknown user x"), ::testing::ExitedWithCode(1),
              "get user failed: user: unknown user x");
}

}  // namespace
}  // namespace sslcache::level
