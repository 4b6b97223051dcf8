// A rate-limit rule of the real daemon applied to real traffic through nginx and the connector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/l7prot/store.h"
#include "tests/nginx/harness.h"

namespace nginxtest {
namespace {

TEST(NginxWithDaemonTest, RateLimitRuleAnswersTheBurstOverTheLimit) {
  const char* source = std::getenv("VIGIL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
  if (!std::filesystem::exists(ModulePath())) GTEST_SKIP() << "module not built";
  TempDir dir;
  // The store as `cli l7prot service enable` and `cli l7prot add` leave it: three requests a
  // minute from the loopback client, then deny.
  Daemon daemon(VIGIL_DAEMON_BINARY, dir.path() + "/demo", [](const std::string& demo) {
    auto store = vigil::l7prot::SqliteStore::Open(demo + "/root/var/lib/kelvara/vigild");
    ASSERT_TRUE(store.has_value()) << store.error().text();
    ASSERT_TRUE((*store)->SetServiceEnabled(true).has_value());
    vigil::l7prot::Rule rule;
    rule.Active = true;
    rule.Limit = "3";
    rule.Timeframe = "1m";
    rule.Action = "deny";
    rule.IPs = std::vector<std::string>{"127.0.0.1"};
    ASSERT_TRUE((*store)->CreateRule(rule).has_value());
  });
  ASSERT_TRUE(daemon.Serving()) << ReadFile(daemon.LogPath());

  Upstream upstream;
  const int port = FreePort();
  // A location without a name, as the demo has it: the rule engine, and with it the gates,
  // applies to every request.
  Nginx nginx(dir, "portcullis unix:" + daemon.socket() + ";\nserver { listen 127.0.0.1:" +
                       std::to_string(port) + "; location \"\" { proxy_pass http://127.0.0.1:" +
                       std::to_string(upstream.port()) + "; } }\n");
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Http(port, "GET", "/index.php?id=5").status, 200) << i;
  EXPECT_EQ(Http(port, "GET", "/index.php?id=5").status, 403) << ReadFile(daemon.LogPath());
  EXPECT_EQ(upstream.Hits(), 3u);
}

}  // namespace
}  // namespace nginxtest
