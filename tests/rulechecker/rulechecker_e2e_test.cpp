// Runs the real daemon in rule-engine mode (proxyswap switched on) and sends requests through its
// WAF socket the way a connector module does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/waf_client.h"

namespace vigil::rulechecker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Request;
using e2e::WafClient;

class RuleEngineDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = e2e::SourceDir();
    ASSERT_TRUE(e2e::DemoConfig(dir_.path()));
    // Proxyswap switched on: the daemon answers from the rule engine.
    std::ofstream(dir_ / "lib/proxyswap-state") << "on\n";
  }

  // Points the configuration at a main rule file of the test's own.
  void WriteRules(const std::string& text) {
    const fs::path rules = dir_ / "etc/modsecurity/modsecurity.conf";
    std::ofstream(rules) << text;
    std::istringstream in(e2e::ReadFile(dir_ / "vigild.conf"));
    std::string conf, line;
    while (std::getline(in, line)) {
      if (!line.starts_with("modsecurity_rules_path")) conf += line + "\n";
    }
    conf += "modsecurity_rules_path = " + rules.string() + "\n";
    std::ofstream(dir_ / "vigild.conf") << conf;
  }

  // Starts the daemon and waits until it serves; false when it never became ready.
  bool Start() { return daemon_.Start(); }

  std::optional<msgmodsec::Response> Send(const msgmodsec::RequestPhase& req) {
    WafClient c((dir_ / "run/waf.sock").string());
    if (!c.connected()) return std::nullopt;
    return c.Send(req);
  }

  // Skips when the daemon's entry does not build the detecting supervisor yet.
  bool InRuleEngineMode() {
    auto r = Send(Request("probe", "/index.php"));
    return r && r->action != msgmodsec::Action::ENGINE_OFF;
  }

  fs::path source_;
  e2e::TempDir dir_{"rulechecker"};
  e2e::Daemon daemon_{dir_.path()};
  const fs::path out_ = daemon_.LogPath();
};

TEST_F(RuleEngineDaemon, DefaultRuleSet) {
  WriteRules(e2e::ReadFile(source_ / "rules/default/modsecurity.conf"));
  ASSERT_TRUE(Start()) << e2e::ReadFile(out_);
  ASSERT_TRUE(InRuleEngineMode()) << "the daemon does not run in rule-engine mode";

  auto attack = Send(Request("1001", "/index.php?id=1'%20OR%20'1'='1"));
  ASSERT_TRUE(attack);
  EXPECT_EQ(attack->action, msgmodsec::Action::DROP);
  EXPECT_EQ(attack->status_code, 403);
  EXPECT_EQ(attack->id, "1001");

  auto scanner = Send(Request("1002", "/", "Nikto/2.5.0"));
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->action, msgmodsec::Action::DROP);

  // A clean request passes; its response comes back on the same connection for the log phase.
  WafClient c((dir_ / "run/waf.sock").string());
  auto clean = c.Send(Request("1003", "/index.php?page=2"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->action, msgmodsec::Action::ALLOW);
  EXPECT_EQ(clean->ip, "203.0.113.10");
  msgmodsec::LogPhase log;
  log.id = "1003";
  log.server_status_code = 200;
  log.http_version = "HTTP/1.1";
  log.headers = {{"Content-Type", "text/html"}};
  log.body = "<html>hello</html>";
  ASSERT_TRUE(c.SendLog(log));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (e2e::ReadFile(out_).find("Response allowed: 1003") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string out = e2e::ReadFile(out_);
  EXPECT_NE(out.find("Request allowed: 1003"), std::string::npos) << out;
  EXPECT_NE(out.find("Response allowed: 1003"), std::string::npos) << out;
  EXPECT_NE(out.find("[id \"100010\"]"), std::string::npos) << "matched rule logged";
}

TEST_F(RuleEngineDaemon, RuleFiltersReloadWhileServing) {
  WriteRules(e2e::ReadFile(source_ / "rules/default/modsecurity.conf"));
  ASSERT_TRUE(Start()) << e2e::ReadFile(out_);
  ASSERT_TRUE(InRuleEngineMode()) << "the daemon does not run in rule-engine mode";
  const auto sqli = Request("3001", "/index.php?id=1'%20OR%20'1'='1");
  ASSERT_EQ(Send(sqli)->action, msgmodsec::Action::DROP);

  // The operator switches the SQL-injection rule off for this host; the watcher reloads the file.
  std::ofstream(dir_ / "etc/disabled-ids-rules.json")
      << R"([{"domain":"site.test","disabled_ids":[100010]}])";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<msgmodsec::Response> r;
  while (std::chrono::steady_clock::now() < deadline) {
    r = Send(sqli);
    if (r && r->action == msgmodsec::Action::ALLOW) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, msgmodsec::Action::ALLOW) << e2e::ReadFile(out_);
  auto other = sqli;
  other.headers[0].value = "other.test";
  EXPECT_EQ(Send(other)->action, msgmodsec::Action::DROP);
}

TEST_F(RuleEngineDaemon, RuleFileErrorServesWithoutRules) {
  WriteRules("SecRuleEngine On\nSecNoSuchDirective on\n");
  ASSERT_TRUE(Start()) << e2e::ReadFile(out_);
  auto r = Send(Request("2001", "/index.php?id=1'%20OR%20'1'='1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, msgmodsec::Action::ENGINE_OFF);
  EXPECT_EQ(r->id, "2001");
  const std::string out = e2e::ReadFile(out_);
  EXPECT_NE(out.find("WARNING: failed to initialize RulesChecker: failed to initialize Tessark: "
                     "invalid WAF config from file"),
            std::string::npos)
      << out;
}

TEST_F(RuleEngineDaemon, PublicRuleSet) {
  const fs::path crs = source_ / "../shared/crs";
  if (!fs::exists(crs / "crs-setup.conf.example")) {
    GTEST_SKIP() << "needs ../shared/crs beside the checkout: the public rule set (OWASP CRS v4) "
                    "with its rules and regression tests";
  }
  const std::string root = fs::canonical(crs).string();
  WriteRules(
      fmt::format("Include {0}/crs-setup.conf.example\n"
                  "SecRuleEngine On\n"
                  "SecRequestBodyAccess On\n"
                  "Include {0}/rules/*.conf\n",
                  root));
  ASSERT_TRUE(Start()) << e2e::ReadFile(out_);
  ASSERT_TRUE(InRuleEngineMode()) << "the daemon does not run in rule-engine mode";

  auto form = [](std::string id, std::string body) {
    auto r = Request(std::move(id), "/contact.php");
    r.method = "POST";
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.headers.push_back({"Content-Length", std::to_string(body.size())});
    r.body = std::move(body);
    return r;
  };
  struct Case {
    std::string name;
    msgmodsec::RequestPhase req;
    bool blocked;
  };
  const Case cases[] = {
      {"clean page", Request("c1", "/index.php?page=2&sort=asc"), false},
      {"clean form", form("c2", "name=Ann&message=See+you+at+five"), false},
      {"clean search", Request("c3", "/search.php?q=best+coffee+in+town"), false},
      {"SQL injection", Request("a1", "/index.php?id=1'%20OR%20'1'='1"), true},
      {"XSS", Request("a2", "/search.php?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E"), true},
      {"path traversal", Request("a3", "/view.php?file=../../../../etc/passwd"), true},
      {"command injection in a form", form("a4", "host=127.0.0.1%3Bcat%20%2Fetc%2Fpasswd"), true},
      {"scanner", Request("a5", "/", "Mozilla/5.00 (Nikto/2.1.6) (Evasions:None)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, c.req.id);
    if (c.blocked) {
      EXPECT_EQ(r->action, msgmodsec::Action::DROP);
      EXPECT_EQ(r->status_code, 403);
    } else {
      EXPECT_EQ(r->action, msgmodsec::Action::ALLOW);
    }
  }
}

}  // namespace
}  // namespace vigil::rulechecker_test
