// Runs the real daemon on the demo configuration, manages its rate-limit rules with the real
// `cli` program and sends requests through the WAF socket the way a connector module does.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/waf_client.h"

namespace vigil::l7prot_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Request;
using e2e::WafClient;

std::string Read(const fs::path& p) { return e2e::ReadFile(p); }

class L7Daemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::DemoConfig(dir_.path())); }

  // Starts the daemon (each start with a log of its own) and waits until it serves.
  bool Start() {
    out_ = dir_ / fmt::format("out{}.txt", ++starts_);
    e2e::DaemonOptions options;
    options.log = out_;
    return daemon_.Start(options);
  }

  // Stops the daemon with the signal and waits for it (at most 30 s, then SIGKILL).
  int Stop(int sig) { return daemon_.Stop(sig); }

  e2e::RunResult Cli(const std::vector<std::string>& args) {
    return e2e::Cli(dir_ / "root", args, dir_.path());
  }

  // One request from `ip` to site.test; the daemon's action, or -1 without an answer.
  int Send(const std::string& ip) {
    auto req = Request(fmt::format("r{}", ++requests_), "/index.php");
    req.client_address = ip;
    WafClient c((dir_ / "run/waf.sock").string());
    if (!c.connected()) return -1;
    auto r = c.Send(req);
    return r ? static_cast<int>(r->action) : -1;
  }

  static constexpr int kDeny = static_cast<int>(msgmodsec::Action::DENY);

  e2e::TempDir dir_{"l7e2e"};
  e2e::Daemon daemon_{dir_.path()};
  fs::path out_;
  int starts_ = 0;
  int requests_ = 0;
};

TEST_F(L7Daemon, RulesThroughCliAndABurstOverTheLimit) {
  ASSERT_TRUE(Start()) << Read(out_);
  auto r = Cli({"l7prot", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: service_disabled: L7 rate limiting is disabled on this server; enable it with "
            "`l7prot service enable`\n");
  r = Cli({"l7prot", "service"});
  EXPECT_EQ(r.out, "{\n  \"enabled\": false\n}\n");
  r = Cli({"l7prot", "service", "enable"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"enabled\": true\n}\n");

  r = Cli(
      {"l7prot", "add",
       R"({"label":"burst","ips":["203.0.113.10"],"limit":"3","timeframe":"1m","action":"deny"})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "id": 1,
  "active": true,
  "label": "burst",
  "limit": "3",
  "timeframe": "1m",
  "action": "deny",
  "ips": [
    "203.0.113.10"
  ],
  "domains": null
}
)");
  r = Cli({"l7prot", "add", R"({"ips":["10.0.0.0/8"],"domains":["*.site.test"]})"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Cli({"l7prot", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("|  1 | true   | 3 per 1m   | deny      | 203.0.113.10 |"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| 300 per 1m | splash    | 10.0.0.0/8   | *.site.test |       |\n"),
            std::string::npos)
      << r.out;

  // Three requests pass the gate; the fourth is over the limit. Others are not affected.
  for (int i = 0; i < 3; ++i) EXPECT_NE(Send("203.0.113.10"), kDeny) << i;
  EXPECT_EQ(Send("203.0.113.10"), kDeny);
  EXPECT_NE(Send("203.0.113.11"), kDeny);

  r = Cli({"l7prot", "test", "203.0.113.10/24", "http://SITE.test:8080/x?y=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": 1,"), std::string::npos) << r.out;
  r = Cli({"l7prot", "test", "192.0.2.1", "site.test"});
  EXPECT_EQ(r.out, "No matching rule, default settings will be applied\n");

  r = Cli({"l7prot", "edit", "1", R"({"limit":"100"})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Send("203.0.113.10"), kDeny) << "the edit applies to the next request";
  EXPECT_EQ(Cli({"l7prot", "edit", "1", R"({"ips":null})"}).err,
            "Error: rule must have at least one of ips or domains\n");
  EXPECT_EQ(Cli({"l7prot", "delete", "x"}).err,
            "Error: id must be a positive integer, got \"x\"\n");
  r = Cli({"l7prot", "delete", "1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = Cli({"l7prot", "delete", "2"});
  r = Cli({"l7prot", "list", "--json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(L7Daemon, CountersSurviveARestart) {
  ASSERT_TRUE(Start()) << Read(out_);
  ASSERT_EQ(Cli({"l7prot", "service", "enable"}).code, 0);
  ASSERT_EQ(Cli({"l7prot", "add", R"({"ips":["203.0.113.20"],"limit":"3","action":"deny"})"}).code,
            0);
  for (int i = 0; i < 3; ++i) EXPECT_NE(Send("203.0.113.20"), kDeny) << i;
  EXPECT_EQ(Stop(SIGTERM), 0);
  ASSERT_TRUE(Start()) << Read(out_);
  EXPECT_NE(Read(out_).find("l7prot: loaded 1 rate limit entries from persistent store"),
            std::string::npos)
      << Read(out_);
  EXPECT_EQ(Send("203.0.113.20"), kDeny) << "the three earlier hits still count";
}

TEST_F(L7Daemon, AcknowledgedWritesSurviveSigkill) {
  ASSERT_TRUE(Start()) << Read(out_);
  ASSERT_EQ(Cli({"l7prot", "service", "enable"}).code, 0);
  auto r = Cli({"l7prot", "add", R"({"label":"kept","domains":["kept.test"]})"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Killed right after the acknowledgement: nothing may be lost.
  EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(Start()) << Read(out_);
  r = Cli({"l7prot", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"label\": \"kept\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vigil::l7prot_test
