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
    std::string uri = "";
  };
  const Case cases[] = {
      {"", "/", false, true},
      {"/var/www/index.php", "", false, true},
      {"/var/www/index.php", "/index.php", false, true},
      {"/var/www/index.php", "/", false, false},
      {"/var/www/login", "/", false, false, "/login"},  // the reverse-proxy layout
      {"/var/www/app/", "/app", false, true},           // trailing slash ignored
      {"/var/www/style.css", "\\.(css|js)$", true, false},
      {"/var/www/index.php", "\\.php$", true, true},
      {"/var/www/index.php", "^/admin", true, false},
      {"/var/www/index.php", "(", true, true},  // does not compile
      {"/var/www/index.php", std::string(1025, 'a'), true, true},
      {"/var/www/index.php", std::string(1024, 'a'), true, false},
      {"/var/www/run.cgi", "run", true, true},
      {"/var/www/INDEX.PHP", "(?i)\\.php$", true, true},
      {"/var/www/Run.Cgi", "(?i)\\.cgi$", true, true},
      // Path info: the location selects the script part of the file name.
      {"/var/www/index.php/x", "[^/]\\.php(/|$)", true, true, "/index.php/x"},
      {"/var/www/index.php/x", "[^/]\\.php(/|$)", true, true},
      {"/var/www/index.php/x.css", "[^/]\\.php(/|$)", true, true, "/index.php/x.css"},
      {"/var/www/a.php5/b/c", "\\.php5/", true, true},
      {"/var/www/index.php/x", "/index.php", false, true},
      {"/var/www/index.php/x", "/", false, false},
      {"/var/www/x.phpfoo/y", "\\.phpfoo/", true, false},
      // Only what the URI gave the file name holds path info, not the document root's directories.
      {"/home/u/shop.pl/static/app.css", "^/static/", true, false, "/static/app.css"},
      {"/home/u/shop.pl/index.php/x", "[^/]\\.php(/|$)", true, true, "/index.php/x"},
      {"/srv/wordpress/index.php/x", "^/blog/.+\\.php(/|$)", true, true,
       "/blog/index.php/x"},  // through an alias
      // A location that matches the URI, as the web server matched it.
      {"/srv/app/public/index.php", "^/index\\.php(/|$)", true, true, "/index.php"},
      {"/srv/app/public/static/app.css", "^/static/", true, false, "/static/app.css"},
      {"/var/www/api/users", "^/api/", true, false, "/api/users"},
      // "/?id=1": a query alone names no script.
      {"/var/www/", "/", false, false, "/"},
      {"/var/www/", "/$", true, false, "/"},
      // Named locations: a front controller reached through try_files.
      {"/var/www/page", "@php", false, true, "/page"},
      {"/var/www/static/app.css", "@app", false, true, "/static/app.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " @ " + c.location.substr(0, 40) + " uri " + c.uri);
    msgmodsec::RequestPhase r;
    r.filename = c.filename;
    r.location_name = c.location;
    r.location_is_re = c.is_re;
    r.uri = c.uri;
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
