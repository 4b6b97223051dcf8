// Apache with the connector and with the access checker in front of the real daemon, started on
// a demo configuration (scripts/demo-config) inside a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/apache/apache_harness.h"

namespace apachetest {
namespace {

using nginxtest::Daemon;

// The demo's rule set plus a response-phase rule that logs when the daemon sees a response
// from the echo upstream: it shows that the log phase reached the rule engine.
void AddResponseRule(const std::string& source, const std::string& demo) {
  const std::string rules = demo + "/etc/test-rules.conf";
  WriteFile(rules, "Include " + source +
                       "/rules/default/modsecurity.conf\n"
                       "SecRule RESPONSE_HEADERS:X-Upstream \"@streq yes\" "
                       "\"id:990001,phase:3,pass,log,msg:'upstream response seen'\"\n");
  const std::string conf = demo + "/vigild.conf";
  std::string text = ReadFile(conf);
  const std::string key = "modsecurity_rules_path = ";
  size_t at = text.find(key);
  size_t end = text.find('\n', at);
  text.replace(at, end - at, key + rules);
  WriteFile(conf, text);
}

std::string RandomText(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(ApacheWithDaemonTest, ConnectorChecksRequestsAndPassesWhenTheDaemonStops) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(ConnectorPath())) GTEST_SKIP() << "connector not built";
  TempDir dir;
  Daemon daemon(VIGIL_DAEMON_BINARY, dir.path() + "/demo",
                [&](const std::string& demo) { AddResponseRule(source, demo); });
  ASSERT_TRUE(daemon.Serving()) << ReadFile(daemon.LogPath());

  Upstream upstream;
  const std::string up = "http://127.0.0.1:" + std::to_string(upstream.port());
  Apache apache(dir, {.module = ConnectorPath(),
                      .module_record = "vigilcl_module",
                      .socket = daemon.socket(),
                      .config = "ProxyPass /app " + up + "/app\nProxyPass /echo " + up +
                                "/echo\n<Directory " + dir.path() +
                                "/htdocs>\n  RewriteEngine On\n"
                                "  RewriteRule ^redir/(.*)$ /echo/$1 [L]\n</Directory>\n"});
  ASSERT_TRUE(apache.Started()) << apache.StartError();
  const int port = apache.port();

  auto res = Http(port, "GET", "/app/index.php?id=5");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "upstream GET /app/index.php?id=5 body=0\n");
  // The log phase of that request reached the rule engine's response phase.
  const std::string id = ReadFile(dir.path() + "/logs/access.log");
  const std::string unique_id = id.substr(id.rfind('|') + 1, id.size() - id.rfind('|') - 2);
  const bool seen = WaitUntil([&] {
    const std::string out = ReadFile(daemon.LogPath());
    return out.find("990001") != std::string::npos && out.find(unique_id) != std::string::npos;
  });
  EXPECT_TRUE(seen) << unique_id << "\n" << ReadFile(daemon.LogPath());

  // The rule engine blocks an attack; the upstream never sees it.
  const size_t hits = upstream.Hits();
  res = Http(port, "GET", "/app/index.php?id=1%27%20OR%20%271%27=%271");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "");
  res = Http(port, "POST", "/app/contact.php", "name=1%27%20OR%20%271%27=%271",
             {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(upstream.Hits(), hits);

  // A 20000-byte body goes to the daemon in a file and to the backend whole, also after an
  // internal redirect.
  const std::string body = RandomText(20000);
  for (const char* path : {"/echo/form.php", "/redir/form.php"}) {
    SCOPED_TRACE(path);
    res = Http(port, "POST", path, body, {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body == body) << "backend got " << res.body.size() << " bytes";
  }
  // A body the rule engine reads from the file and blocks.
  res = Http(port, "POST", "/echo/big.php",
             "pad=" + RandomText(15000) + "&q=1%27%20OR%20%271%27=%271",
             {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_TRUE(apache.WaitNoBodyFiles());
  EXPECT_EQ(apache.CountErrorLog("[vigilcl:error]"), 0u) << apache.ErrorLog();

  daemon.Stop();
  res = Http(port, "POST", "/echo/down.php", "x=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "x=1");
  EXPECT_TRUE(apache.WaitErrorLog("Unable to connect to address '" + daemon.socket() + "'."));
}

TEST(ApacheWithDaemonTest, AccessCheckerGetsAVerdict) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(CheckerPath())) GTEST_SKIP() << "access checker not built";
  TempDir dir;
  Daemon daemon(VIGIL_DAEMON_BINARY, dir.path() + "/demo");
  ASSERT_TRUE(daemon.Serving()) << ReadFile(daemon.LogPath());
  Apache apache(
      dir,
      {.module = CheckerPath(), .module_record = "portcullis_module", .socket = daemon.socket()});
  ASSERT_TRUE(apache.Started()) << apache.StartError();
  WriteFile(dir.path() + "/htdocs/page.html", "static page");
  auto res = Http(apache.port(), "GET", "/page.html?id=1%27%20OR%20%271%27=%271");
  EXPECT_EQ(res.status, 200);  // a verdict only: the rule engine is not asked
  EXPECT_EQ(res.body, "static page");
  EXPECT_TRUE(apache.WaitErrorLog("Processing response action "));
  EXPECT_EQ(apache.CountErrorLog("Reconnecting"), 0u) << apache.ErrorLog();
  EXPECT_EQ(apache.CountErrorLog("[portcullis:error]"), 0u) << apache.ErrorLog();
}

}  // namespace
}  // namespace apachetest
