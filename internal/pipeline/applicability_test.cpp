#include "internal/pipeline/applicability.h"

#include <gtest/gtest.h>

namespace vigil::pipeline {
namespace {

TEST(Applicability, Table) {
  struct Case {
    std::string filename;
    std::string location;
    bool is_re;
    bool want;
  };
  const Case cases[] = {
      {"", "/", false, true},
      {"/var/www/index.php", "", false, true},
      {"/var/www/index.php", "/index.php", false, true},
      {"/var/www/index.php", "/", false, false},
      {"/var/www/app/", "/app", false, true},  // trailing slash ignored
      {"/var/www/style.css", "\\.(css|js)$", true, false},
      {"/var/www/index.php", "\\.php$", true, true},
      {"/var/www/index.php", "^/admin", true, false},
      {"/var/www/index.php", "(", true, true},  // does not compile
      {"/var/www/index.php", std::string(1025, 'a'), true, true},
      {"/var/www/index.php", std::string(1024, 'a'), true, false},
      {"/var/www/run.cgi", "run", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " @ " + c.location.substr(0, 40));
    msgmodsec::RequestPhase r;
    r.filename = c.filename;
    r.location_name = c.location;
    r.location_is_re = c.is_re;
    EXPECT_EQ(UseTessarkProcessing(r), c.want);
    // Second time from the cache.
    EXPECT_EQ(UseTessarkProcessing(r), c.want);
  }
}

TEST(Applicability, CacheKeepsWorkingPastItsSize) {
  msgmodsec::RequestPhase r;
  r.filename = "/x/a.php";
  r.location_is_re = true;
  for (int i = 0; i < 1100; ++i) {
    r.location_name = "a\\.php$|n" + std::to_string(i);
    ASSERT_TRUE(UseTessarkProcessing(r));
  }
  r.location_name = "a\\.php$|n0";  // evicted long ago, compiled again
  EXPECT_TRUE(UseTessarkProcessing(r));
}

}  // namespace
}  // namespace vigil::pipeline
