// nginx with the WAF connector in front of the real daemon, started on a demo configuration
// (scripts/demo-config) inside a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/nginx/harness.h"

namespace nginxtest {
namespace {

using namespace std::chrono_literals;

// Both halves end in status 200, since a request the daemon allows and one it cannot be asked
// about each reach the upstream. Only nginx's error log tells them apart, so every status check
// here is paired with a log check.
TEST(NginxWithDaemonTest, RequestsAreCheckedAndPassWhenTheDaemonStops) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(ModulePath())) GTEST_SKIP() << "module not built";
  TempDir dir;
  Daemon daemon(VIGIL_DAEMON_BINARY, dir.path() + "/demo");
  ASSERT_TRUE(daemon.Serving()) << ReadFile(dir.path() + "/demo/daemon.out");

  Upstream upstream;
  int port = FreePort();
  Nginx nginx(dir, "portcullis unix:" + daemon.socket() + ";\nserver { listen 127.0.0.1:" +
                       std::to_string(port) + "; location / { proxy_pass http://127.0.0.1:" +
                       std::to_string(upstream.port()) + "; } }\n");
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();

  auto res = Http(port, "GET", "/index.php?id=5");
  EXPECT_EQ(res.status, 200);
  // Proves that the daemon really answered: the 200 above would look the same had the connector
  // let the request through unchecked.
  EXPECT_TRUE(nginx.WaitErrorLog("VIGILD allow")) << nginx.ErrorLog();
  res = Http(port, "POST", "/form.php", "name=value");
  EXPECT_EQ(res.status, 200);
  // Has to run before the daemon is stopped, because the last step provokes this very message in
  // the same log.
  EXPECT_EQ(nginx.ErrorLog().find("WAF: Connection failure"), std::string::npos);

  // nginx keeps running with its configuration unchanged, so the next request meets a socket whose
  // daemon is gone.
  daemon.Stop();
  res = Http(port, "GET", "/index.php?id=6");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(nginx.WaitErrorLog("WAF: Connection failure with kelvara-vigild service"));
}

// The access checker against the real daemon: a verdict-only request is answered and passes.
TEST(NginxWithDaemonTest, AccessCheckerGetsAVerdict) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(PortcullisModulePath())) GTEST_SKIP() << "module not built";
  TempDir dir;
  Daemon daemon(VIGIL_DAEMON_BINARY, dir.path() + "/demo");
  ASSERT_TRUE(daemon.Serving()) << ReadFile(daemon.LogPath());
  Upstream upstream;
  int port = FreePort();
  // nginx refuses a log_format that names an unknown variable, so a successful start also shows
  // that this module registers $access_check_verdict. The log it writes is not read here.
  Nginx nginx(dir,
              "portcullis unix:" + daemon.socket() +
                  ";\nlog_format v '$access_check_verdict';\nserver { listen 127.0.0.1:" +
                  std::to_string(port) + "; access_log " + dir.path() +
                  "/logs/v.log v; location / { proxy_pass http://127.0.0.1:" +
                  std::to_string(upstream.port()) + "; } }\n",
              "", PortcullisModulePath());
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();
  // A plain stylesheet without a query still has to go through the checker; the log checks below
  // show that the exchange took place.
  auto res = Http(port, "GET", "/style.css");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream.Hits(), 1u);
  EXPECT_EQ(nginx.ErrorLog().find("http_portcullis: skipping check"), std::string::npos)
      << nginx.ErrorLog();
  // The counterpart of the check above: no skipped check, and a connection to the daemon that was
  // opened and then closed.
  EXPECT_NE(nginx.ErrorLog().find("http_portcullis: closing connection to vigild"),
            std::string::npos);
}

// The demo (modules/nginx_vigilcl_module/demo.sh) in front of the real daemon with the default
// rule set: every request the connector sends is judged, whatever its path.
TEST(NginxDemoTest, RuleEngineJudgesEveryRequestSent) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(ModulePath())) GTEST_SKIP() << "module not built";
  TempDir dir;
  Daemon daemon(VIGIL_DAEMON_BINARY, dir.path() + "/demo");
  ASSERT_TRUE(daemon.Serving()) << ReadFile(daemon.LogPath());

  const int port = FreePort();
  vigil::e2e::Process demo;
  // The script is run from the source tree, so VIGIL_SOURCE_DIR supplies a path here and is not
  // just a switch for skipping.
  ASSERT_TRUE(demo.Start(
      {std::string(source) + "/modules/nginx_vigilcl_module/demo.sh", "-p", std::to_string(port),
       "-s", daemon.socket(), "-m", ModulePath(), "-d", dir.path() + "/nginx"},
      dir.path() + "/demo.out", {}, true));
  // Up once both the front and the upstream answer.
  bool up = false;
  // Polls every 50 ms for at most 10 s. A front that is up before its upstream answers with an
  // error status, so only a 200 ends the wait.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !up && std::chrono::steady_clock::now() < deadline;) {
    up = Http(port, "GET", "/ready.txt").status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << ReadFile(dir.path() + "/demo.out");

  // Decodes to id=1' OR '1'='1; the spaces and quotes are percent-encoded to keep the request line
  // well formed.
  const std::string sqli = "?id=1%27%20OR%20%271%27=%271";
  for (const char* path : {"/", "/login", "/api/x", "/index.php", "/dir/", "/index.php/x.css"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Http(port, "GET", std::string(path) + sqli).status, 403);
    // The same path with a harmless value must pass, which ties the 403 above to the query and not
    // to the path.
    EXPECT_EQ(Http(port, "GET", std::string(path) + "?id=5").status, 200);
  }
  // The injection now travels in the body and the URL has no query; the content type marks that
  // body as form fields.
  EXPECT_EQ(Http(port, "POST", "/contact", "name=1%27%20OR%20%271%27=%271",
                 {{"Content-Type", "application/x-www-form-urlencoded"}})
                .status,
            403);
}

}  // namespace
}  // namespace nginxtest
