/*
 * Checks whole log lines against fixed times in three time zones, through `Log` and a writer that
 * keeps what it receives. The cases cover zero, positive and half-hour negative offsets, the day
 * padded to two columns, and control bytes removed from both fields.
 */
#include "internal/ual/ual.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vigil::ual {
namespace {

struct Recorder : conn_agent::Writer {
  std::vector<std::string> lines;
  Result<size_t> Write(std::string_view d) override {
    lines.emplace_back(d);
    return d.size();
  }
};

TEST(Ual, LineFormat) {
  struct Case {
    const char* tz;
    int64_t secs;
    const char* ip;
    const char* verdict;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 1709622489, "192.0.2.1", "blacklisted",
       "<190>Mar  5 07:08:09 web1 ualog: 192.0.2.1|blacklisted|2024-03-05T07:08:09Z"},
      {"Europe/Berlin", 1709622489, "2001:db8::1", "splashscreen",
       "<190>Mar  5 08:08:09 web1 ualog: 2001:db8::1|splashscreen|2024-03-05T08:08:09+01:00"},
      {"America/St_Johns", 1702900800, "1.2.\n3.4\x7f", "white\rlisted",
       "<190>Dec 18 08:30:00 web1 ualog: 1.2.3.4|whitelisted|2023-12-18T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // `localtime_r` need not reread TZ by itself, so `tzset` must follow each change.
    setenv("TZ", c.tz, 1);
    tzset();
    Recorder rec;
    const auto t = std::chrono::system_clock::from_time_t(c.secs);
    auto u = Ual::NewWith("ualog", &rec, "web1", [t] { return t; });
    ASSERT_TRUE(u->Log(c.ip, c.verdict));
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], c.want);
  }
  // Later tests in the same process would otherwise inherit the last zone.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vigil::ual
