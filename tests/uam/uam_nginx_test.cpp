// An attack-mode rule through the demo nginx: the WAF connector in front of the real daemon
// (scripts/demo-config, modules/nginx_vigilcl_module/demo.sh). A request to a covered path gets
// the challenge page, one to another path reaches the upstream, and the shown page is counted.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/uamclient/uamclient.h"
#include "tests/nginx/harness.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nginxtest::HttpRaw;
using nginxtest::HttpResponse;
using vigil::e2e::ReadFile;

HttpResponse Get(int port, const std::string& target) {
  return HttpRaw(port,
                 "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nUser-Agent: UamNginxTest/1.0\r\nAccept: text/html\r\nConnection: "
                     "close\r\n\r\n",
                 10000);
}

class UamThroughNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(VIGIL_NGINX_MODULE_FILE)) GTEST_SKIP() << "the nginx module is not built";
    dir_ = dir_holder_.path();
    ASSERT_TRUE(vigil::e2e::DemoConfig(dir_ + "/demo"));
    // nginx workers run unprivileged and must reach the WAF socket.
    for (const char* d : {"/demo", "/demo/run"}) fs::permissions(dir_ + d, fs::perms::all);
    stack_ = std::make_unique<nginxtest::DemoStack>(dir_);
    std::string why;
    const bool up = stack_->Start(VIGIL_DAEMON_BINARY, VIGIL_NGINX_MODULE_FILE,
                                  {"KVZ_UAM_FLUSH_PERIOD=1"}, why);
    port_ = stack_->port();
    ASSERT_TRUE(up) << why;
  }
  void TearDown() override {
    if (stack_) stack_->Stop();
  }

  std::string UamSocket() const { return dir_ + "/demo/root/var/run/wardenagent/uam.sock"; }

  vigil::e2e::TempDir dir_holder_{"uam-nginx"};
  std::string dir_;
  std::unique_ptr<nginxtest::DemoStack> stack_;
  int port_ = 0;
};

TEST_F(UamThroughNginx, CoveredPathGetsTheChallengePage) {
  const vigil::uamclient::Client api(UamSocket());
  ASSERT_TRUE(api.SetSettings(true));
  auto rule = api.CreateRule(
      R"({"domain":"127.0.0.1","cookie_ttl":"15m","label":"demo","paths":{"mode":"include","matchers":[{"value":"/wp-login.php","condition":"prefix"}]}})");
  ASSERT_TRUE(rule) << rule.error().text();

  HttpResponse r = Get(port_, "/wp-login.php?redirect_to=%2F");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("qxidchk"), std::string::npos) << r.body.substr(0, 500);
  EXPECT_EQ(r.Header("Cache-Control"), "private, no-cache, no-store, must-revalidate, max-age=0");
  // Another path of the domain reaches the upstream.
  r = Get(port_, "/index.php?id=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("qxidchk"), std::string::npos);

  // The shown page is counted once the counter task has flushed.
  uint64_t hits = 0;
  for (int i = 0; i < 200 && hits == 0; ++i) {
    auto c = api.Counters("", "", rule->ID, "1h");
    ASSERT_TRUE(c) << c.error().text();
    if (!c->empty()) hits = (*c)[0].Hits;
    if (hits == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(hits, 1u) << ReadFile(dir_ + "/daemon.out");

  // Switched off, the rule no longer applies.
  ASSERT_TRUE(api.SetSettings(false));
  r = Get(port_, "/wp-login.php");
  EXPECT_EQ(r.body.find("qxidchk"), std::string::npos);
}

}  // namespace
