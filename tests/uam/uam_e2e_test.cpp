// The real daemon on a demo configuration (scripts/demo-config) in a temporary directory: its
// attack-mode API driven with libcurl and the curl program, requests on the WAF socket through
// the attack-mode gate, the `uam` commands through the real `cli`, and restarts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/msgmodsec/message.h"
#include "internal/uamclient/uamclient.h"
#include "pkg/sqlite/sqlite.h"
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
  std::string DataDir() const { return (Root() / "var/lib/kelvara/vigild").string(); }
  std::string CacheDir() const { return (Root() / "var/cache/kelvara/vigild").string(); }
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

// Files set aside next to `path` ("<name>.damaged-...").
std::vector<std::string> SetAside(const std::string& path) {
  std::vector<std::string> out;
  const std::string name = fs::path(path).filename().string() + ".damaged-";
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path().filename().string().starts_with(name)) out.push_back(e.path().string());
  }
  return out;
}

void WriteJunk(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 16384; ++i) out.put(static_cast<char>((i * 7919) % 251));
}

TEST_F(UamE2E, DamagedStoresTurnOffOnlyTheirFeature) {
  daemon_->Stop(SIGTERM);
  const std::string uam_db = daemon_->DataDir() + "/uam.db";
  const std::string l7_db = daemon_->DataDir() + "/l7prot.db";
  const std::string window = daemon_->CacheDir() + "/l7prot.db";
  WriteJunk(uam_db);
  fs::remove_all(l7_db);
  fs::create_directories(l7_db + "/x");
  WriteJunk(window);

  // The daemon starts and judges; each damaged file is kept and replaced by a fresh one.
  const size_t mark = daemon_->Log().size();
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  const std::string log = daemon_->Log().substr(mark);
  EXPECT_NE(log.find("ERROR: uam: store \"" + uam_db + "\" is damaged ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: l7prot: store \"" + l7_db + "\" is damaged (a directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: l7prot: window-state file \"" + window + "\" is damaged ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: l7prot: opened persistent store"), std::string::npos) << log;
  EXPECT_EQ(SetAside(uam_db).size(), 1u);
  EXPECT_EQ(SetAside(l7_db).size(), 1u);
  EXPECT_EQ(SetAside(window).size(), 1u);
  auto resp = Waf(daemon_->WafSocket(), "shop.test", "/index.php");
  ASSERT_TRUE(resp);
  Output r = Cli({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"damaged_stores\": ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"" + uam_db + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"" + l7_db + "\""), std::string::npos) << r.out;
  const vigil::uamclient::Client api(daemon_->UamSocket());
  ASSERT_EQ(api.Settings()->Enabled, false);  // fresh: attack mode is off

  // A row that does not decode is left out of matching but still listed and deleted.
  ASSERT_TRUE(api.SetSettings(true));
  ASSERT_TRUE(api.CreateRule(R"({"domain":"shop.test","cookie_ttl":"1h"})"));
  ASSERT_EQ(Cli({"l7prot", "service", "enable"}).code, 0);
  ASSERT_EQ(Cli({"l7prot", "add", R"({"label":"bad","domains":["shop.test"]})"}).code, 0);
  daemon_->Stop(SIGTERM);
  {
    auto db = vigil::sqlite::Db::Open(uam_db);
    ASSERT_TRUE(db && (*db)->Exec("UPDATE rules SET paths = '{broken' WHERE id = 1"));
    auto l7 = vigil::sqlite::Db::Open(l7_db);
    ASSERT_TRUE(l7 && (*l7)->Exec("UPDATE rules SET domains = '[7]' WHERE id = 1"));
  }
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  resp = Waf(daemon_->WafSocket(), "shop.test", "/wp-login.php");
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);
  r = Cli({"uam", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1   admin  true    shop.test  1h"), std::string::npos) << r.out;
  EXPECT_EQ(Cli({"uam", "delete", "1"}).code, 0);
  r = Cli({"l7prot", "list", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"error\": \"l7prot: unmarshal pattern list: "), std::string::npos)
      << r.out;
  EXPECT_EQ(Cli({"l7prot", "delete", "1"}).code, 0);
  EXPECT_EQ(Cli({"l7prot", "list", "--json"}).out, "[]\n");
  EXPECT_TRUE(api.ListRules("", "", 0)->empty());
}

TEST_F(UamE2E, StopsWhileTheApiIsFlooded) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> silent;
  for (int i = 0; i < 1100; ++i) {
    const int fd = vigil::e2e::ConnectUnix(daemon_->UamSocket());
    if (fd < 0) break;
    silent.push_back(fd);
  }
  EXPECT_GT(silent.size(), 1024u);
  const auto start = std::chrono::steady_clock::now();
  daemon_->Stop(SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(daemon_->Log().find("INFO: uam: server stopped"), std::string::npos);
  for (int fd : silent) ::close(fd);
}

}  // namespace
