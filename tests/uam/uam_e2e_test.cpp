// The real daemon on a demo configuration (scripts/demo-config) in a temporary directory: its
// attack-mode API driven with libcurl and the curl program, requests on the WAF socket through
// the attack-mode gate, the `uam` commands through the real `cli`, and restarts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/msgmodsec/message.h"
#include "internal/uamclient/uamclient.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/waf_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vigil::msgmodsec::Action;
using Output = vigil::e2e::RunResult;

// The daemon with attack-mode hits reaching the store every second.
class Daemon : public vigil::e2e::Daemon {
 public:
  using vigil::e2e::Daemon::Daemon;
  bool Start() {
    vigil::e2e::DaemonOptions options;
    options.env = {"KVZ_UAM_FLUSH_PERIOD=1"};
    options.limit = 30s;
    return vigil::e2e::Daemon::Start(options);
  }
  std::string UamSocket() const { return (Root() / "var/run/wardenagent/uam.sock").string(); }
};

// One exchange on the WAF socket: a browser-like request for `host` and `target`.
std::optional<vigil::msgmodsec::Response> Waf(const std::string& sock, const std::string& host,
                                              const std::string& target) {
  vigil::msgmodsec::RequestPhase req = vigil::e2e::Request("77", target);
  req.server_name = host;
  for (auto& h : req.headers) {
    if (h.key == "Host") h.value = host;
  }
  vigil::e2e::WafClient client(sock);
  return client.Send(req);
}

class UamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vigil::e2e::DemoConfig(dir_ / "demo"));
    daemon_ = std::make_unique<Daemon>(dir_ / "demo");
    ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  }
  void TearDown() override { daemon_.reset(); }

  Output Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--unix-socket",
                                     daemon_->UamSocket(),
                                     "-H",
                                     "X-Kelvar-Caller: admin",
                                     "-H",
                                     "X-Kelvar-Domain-Owned: yes",
                                     "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    vigil::e2e::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    return vigil::e2e::RunCommand(cmd, dir_.path());
  }
  Output Cli(const std::vector<std::string>& args) {
    return vigil::e2e::Cli(daemon_->Root(), args, dir_.path());
  }

  vigil::e2e::TempDir dir_{"uam-e2e"};
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(UamE2E, RulesThroughTheApiTheGateAndTheCommands) {
  struct stat st {};
  ASSERT_EQ(::stat(daemon_->UamSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const vigil::uamclient::Client api(daemon_->UamSocket());
  EXPECT_EQ(api.ListRules("", "", 0).error().text(),
            "service_disabled: UAM is disabled on this server (Settings.enabled=false)");
  // Off: the gate never answers.
  auto resp = Waf(daemon_->WafSocket(), "shop.test", "/wp-login.php");
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);

  Output r = Curl({"-X", "PUT", "-d", R"({"enabled":true})", "http://uam/uam/v1/service/settings"});
  EXPECT_EQ(r.out, "{\"enabled\":true}\n\n200") << r.err;
  r = Curl(
      {"-X", "POST", "-d",
       R"({"domain":"shop.test","cookie_ttl":"30m","label":"login","paths":{"mode":"include","matchers":[{"value":"/wp-login.php","condition":"prefix"}]}})",
       "http://uam/uam/v1/rules"});
  EXPECT_EQ(r.out,
            "{\"id\":1,\"owner\":\"admin\",\"active\":true,\"label\":\"login\",\"domain\":"
            "\"shop.test\",\"cookie_ttl\":\"30m\",\"paths\":{\"mode\":\"include\",\"matchers\":[{"
            "\"value\":\"/wp-login.php\",\"condition\":\"prefix\"}]}}\n\n201")
      << r.err;
  auto other = api.CreateRule(R"({"domain":"blog.test","cookie_ttl":"1h"})");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->ID, 2);
  auto changed = api.UpdateRule(2, R"({"label":"whole site","active":false})");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->Active);
  auto rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[1].Label, "whole site");

  // The gate: a matching request meets the challenge, others pass.
  resp = Waf(daemon_->WafSocket(), "shop.test", "/wp-login.php?redirect_to=%2F");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->action, Action::SPLASH) << daemon_->Log();
  EXPECT_EQ(resp->id, "77");
  resp = Waf(daemon_->WafSocket(), "shop.test", "/index.php");
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);
  resp = Waf(daemon_->WafSocket(), "blog.test", "/index.php");  // its rule is inactive
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);
  auto id = api.Test("shop.test/wp-login.php");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);

  // The shown challenge is counted, once the counter task has flushed.
  std::vector<vigil::uam::Counter> counters;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = api.Counters("", "", 0, "1h");
    ASSERT_TRUE(c) << c.error().text();
    if (!c->empty()) {
      counters = *c;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].ID, 1);
  EXPECT_EQ(counters[0].Hits, 1u);

  // The same through the control socket.
  r = Cli({"uam", "counters", "--since", "1h"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ID  ACTIVE  DOMAIN     HITS  LABEL\n1   true    shop.test  1     login\n");
  r = Cli({"uam", "add", R"({"domain":"cli.test","cookie_ttl":"2h"})"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": 3,"), std::string::npos) << r.out;
  r = Cli(
      {"uam", "edit", "3",
       R"({"paths":{"mode":"exclude","matchers":[{"value":"/static/","condition":"prefix"}]}})"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Cli({"uam", "test", "cli.test/static/a.css"});
  EXPECT_EQ(r.out, "No matching rule\n");
  r = Cli({"uam", "test", "cli.test/cart.php"});
  EXPECT_NE(r.out.find("\"domain\": \"cli.test\""), std::string::npos) << r.out << r.err;
  r = Cli({"uam", "list"});
  EXPECT_EQ(r.out,
            "ID  OWNER  ACTIVE  DOMAIN     COOKIE_TTL  LABEL\n"
            "1   admin  true    shop.test  30m         login\n"
            "2   admin  false   blog.test  1h          whole site\n"
            "3   admin  true    cli.test   2h          \n");
  r = Cli({"uam", "delete", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Curl({"-X", "DELETE", "http://uam/uam/v1/rules/2"});
  EXPECT_EQ(r.out, "\n204");
  r = Cli({"uam", "settings", "visibility"});
  EXPECT_EQ(r.out, "{\n  \"allowed_for_users\": false\n}\n");

  // An acknowledged write survives a kill -9 right after it, and a normal restart.
  auto last = api.CreateRule(R"({"domain":"crash.test","cookie_ttl":"10s"})");
  ASSERT_TRUE(last);
  daemon_->Stop(SIGKILL);
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules) << rules.error().text();
  std::vector<int64_t> ids;
  for (const auto& rule : *rules) ids.push_back(rule.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 4}));
  daemon_->Stop(SIGTERM);
  EXPECT_NE(daemon_->Log().find("INFO: uam: server stopped"), std::string::npos);
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 3u);
  EXPECT_EQ(api.Settings()->Enabled, true);
}

TEST_F(UamE2E, HostilePayloads) {
  const vigil::uamclient::Client api(daemon_->UamSocket());
  ASSERT_TRUE(api.SetSettings(true));
  const std::string injection = "x'); DROP TABLE rules; --";
  struct Case {
    std::string method, path, body, want;
  };
  const std::vector<Case> cases = {
      {"POST", "/uam/v1/rules", "[]", "request body must be a JSON object"},
      {"POST", "/uam/v1/rules", "{\"domain\":", "request body must be a JSON object"},
      {"POST", "/uam/v1/rules", std::string(3 << 20, '{'), "request body must be a JSON object"},
      {"POST", "/uam/v1/rules",
       "{\"domain\":\"a.test\",\"cookie_ttl\":\"1h\",\"label\":\"" + std::string(2 << 20, 'x') +
           "\"}",
       "request body must be a JSON object"},
      {"POST", "/uam/v1/rules", R"({"domain":["a.test"],"cookie_ttl":"1h"})",
       "domain must be a string"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":3600})",
       "cookie_ttl must be a string"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"1h","label":{}})",
       "label must be a string"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"1h","id":7})",
       "field \"id\" is read-only and cannot be set by the client"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"1h","owner":"root"})",
       "field \"owner\" is read-only and cannot be set by the client"},
      {"POST", "/uam/v1/rules",
       R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":"include","matchers":[{"value":"(?P<x","condition":"query_regex"}]}})",
       "paths.matchers[0].value must be a valid regex"},
      {"POST", "/uam/v1/rules",
       "{\"domain\":\"" + injection + "\",\"cookie_ttl\":\"" + injection + "\"}",
       "cookie_ttl must be a valid duration string (e.g. \"60m\")"},
      {"POST", "/uam/v1/rules",
       R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":")" + injection +
           R"(","matchers":[]}})",
       "paths.mode must be one of: include, exclude"},
      {"POST", "/uam/v1/rules",
       R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":"include","matchers":[{"value":"/","condition":")" +
           injection + R"("}]}})",
       "paths.matchers[0].condition: invalid"},
      {"PATCH", "/uam/v1/rules/1%20OR%201=1", R"({"active":true})", "rule \"1 OR 1=1\" not found"},
      {"PATCH", "/uam/v1/rules/99999999999999999999", R"({"active":true})",
       "rule \"99999999999999999999\" not found"},
      {"PATCH", "/uam/v1/rules/1", R"({"active":"true"})", "active must be a boolean"},
      {"PATCH", "/uam/v1/rules/1", R"({"domain":"b.test"})", "unknown field \"domain\""},
      {"PUT", "/uam/v1/service/settings", R"({"enabled":1})", "enabled must be a boolean"},
      {"PUT", "/uam/v1/service/settings", "{\"enabled\":true,\"" + injection + "\":1}",
       "unknown field \"" + injection + "\""},
  };
  // Texts with SQL metacharacters in every field are stored as they are, never run.
  auto stored =
      api.CreateRule("{\"domain\":\"" + injection + "\",\"cookie_ttl\":\"1h\",\"label\":\"" +
                     injection + "\",\"paths\":{\"mode\":\"include\",\"matchers\":[{\"value\":\"" +
                     injection + "\",\"condition\":\"contains\"}]}}");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->Domain, injection);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    const std::string body_file = (dir_ / "body").string();
    std::ofstream(body_file) << c.body;
    Output r = Curl({"-X", c.method, "--data-binary", "@" + body_file, "http://uam" + c.path});
    const size_t nl = r.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << r.err;
    const std::string code = r.out.substr(nl + 1);
    EXPECT_EQ(code, c.want.starts_with("rule ") ? "404" : "400");
    auto doc = nlohmann::json::parse(r.out.substr(0, nl), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out.substr(0, 200);
    EXPECT_EQ(doc.value("message", ""), c.want);
    // The service still answers.
    ASSERT_TRUE(api.Settings()) << daemon_->Log();
  }
  auto rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);  // nothing else was stored
  EXPECT_EQ((*rules)[0].Label, injection);
  EXPECT_TRUE((*rules)[0].Active);
  ASSERT_TRUE((*rules)[0].Paths);
  EXPECT_EQ((*rules)[0].Paths->Matchers[0].Value, injection);
  EXPECT_EQ(api.Settings()->Enabled, true);
}

}  // namespace
