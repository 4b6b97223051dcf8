/*
 * Tests for loading the daemon's configuration, comparing two agent configurations and reacting to
 * changed files. Most tests write small INI, YAML and key files into a private directory, run
 * LoadConfig on them and compare the fields, warnings or error text that come back. The watcher
 * test hands a loaded Config to RunConfigWatchers with a fake watcher, then rewrites the files and
 * calls the captured callbacks itself, so no real file events or waiting are involved. Within a
 * test the files stay on disk between loads, so each step builds on what earlier steps wrote.
 */
#include "internal/appconfig/appconfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/logging/logging.h"

namespace vigil::appconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, named after the process id and the test name so that test
// processes running side by side do not share files. It is emptied before use, since a run that
// ended without TearDown may have left one of the same name.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vigil-cfg-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file if it exists, which lets a test change a file by writing it again.
  // Binary mode keeps "\r\n" as written on every platform, and the temporary stream closes at the
  // end of its statement, so the content is on disk before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // An INI file pointing the agent configuration and key file into the test directory.
  std::string Ini(const std::string& extra) {
    return Write("vigild.conf",
                 fmt::format("kelvar_config_path = {}\nsplash_keys_path = {}\n{}",
                             (dir_ / "agent.yml").string(), (dir_ / "keys.conf").string(), extra));
  }
  fs::path dir_;
};

TEST_F(ConfigTest, MissingFilesGiveDefaults) {
  auto c = LoadConfig((dir_ / "absent.conf").string());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->SocketPath, "/var/run/kelvara/libiplists-daemon.sock");
  EXPECT_EQ(c->WhitelistIpSet.size(), 12u);
  EXPECT_EQ(c->WhitelistIpSet.front(), "kvq.ipv4.whitelist.full_access");
  EXPECT_EQ(c->DelayMetricSlots, (std::vector<int64_t>{100, 500, 1000, 2000}));
  EXPECT_EQ(c->CaptchaEventSendPeriod, 1min);
  EXPECT_TRUE(c->RunConfigWatch);
  EXPECT_TRUE(c->UseCookieDomain);
  EXPECT_EQ(c->Sentry, "");  // error reporting off unless configured
  EXPECT_EQ(c->SplashTrustedKey, kDefaultTrustedKey);
  EXPECT_EQ(c->Agent, AgentConfig{});
  EXPECT_GT(c->NumberOfWorkers, 0);
  // Compares only from "/api" on, leaving the host part of the URL open.
  EXPECT_EQ(c->StatSendUrl.substr(c->StatSendUrl.find("/api")),
            "/api/v2/send-message/GENERAL_METRICS");
}

TEST_F(ConfigTest, ConversionTable) {
  std::string long_list = "a";
  // Builds 61 names in about 1850 characters, enough to show up a reader that cuts lines at a
  // small fixed buffer.
  for (int i = 0; i < 60; ++i) long_list += fmt::format(",kvq.ipv4.some_long_set_name_{}", i);
  auto path =
      Ini("whitelist_ipset =  a , b ,c\n"
          "blacklist_ipset =\n"
          "graylist_ipset = x,,y,\n"
          "splash_ipset = one\\,two, three\n"
          "remote_proxy_ipset = " +
          long_list +
          "\n"
          "delay_metric_slots_ms = 50,x\n"
          "run_config_watch = off\n"
          "skip_unknown_ports = maybe\n"
          "captcha_event_send_period = 90\n"
          "captcha_event_shutdown_timeout = 1m30s\n"
          "ipset_workers_num = 010\n"
          "query_batch_wait_ms = 0x10\n"
          "splash_cookie_ttl = 0b11\n"
          "stat_sending_interval = 0\n"
          "connection_times_to_live = -4\n"
          "[other]\nsocket = /ignored\n");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->WhitelistIpSet, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c->BlacklistIpSet.size(), 2u);  // empty list takes the default
  // An empty item between two commas is kept, but the trailing comma adds none: "x,,y," gives
  // three items, not four.
  EXPECT_EQ(c->GraylistIpSet, (std::vector<std::string>{"x", "", "y"}));
  // The file holds a backslash before the first comma, which makes that comma part of the name
  // instead of a separator.
  EXPECT_EQ(c->SplashIpSet, (std::vector<std::string>{"one,two", "three"}));
  EXPECT_EQ(c->RemoteProxylistIpSet.size(), 61u);  // long lines are read whole
  // An item that is not a number becomes 0; it neither drops out nor rejects the list.
  EXPECT_EQ(c->DelayMetricSlots, (std::vector<int64_t>{50, 0}));
  EXPECT_FALSE(c->RunConfigWatch);
  // "maybe" is not a boolean, so the setting keeps its default of true.
  EXPECT_TRUE(c->SkipUnknownPorts);
  EXPECT_EQ(c->CaptchaEventSendPeriod, 1min);  // no unit: default
  EXPECT_EQ(c->CaptchaEventShutdownTimeout, 90s);
  // A leading zero does not mean octal: "010" is 10, not 8. The prefixes 0x and 0b below do select
  // a base, giving 16 and 3.
  EXPECT_EQ(c->NumberOfWorkers, 10);
  EXPECT_EQ(c->QueryBatchWaitTimeoutMs, 16u);
  EXPECT_EQ(c->SplashCookieTTL, 3);
  EXPECT_EQ(c->StatSendInterval, 600);  // zero would spin
  // A negative number cannot go into this unsigned setting, so the default applies instead of a
  // huge wrapped value.
  EXPECT_EQ(c->ConnTimesToLive, 100u);
  EXPECT_EQ(c->SocketPath, "/var/run/kelvara/libiplists-daemon.sock");

  // With five slots the whole list gives way to the default; it is not cut to the first four.
  auto five = LoadConfig(Ini("delay_metric_slots_ms = 1,2,3,4,5\n"));
  EXPECT_EQ(five->DelayMetricSlots, (std::vector<int64_t>{100, 500, 1000, 2000}));
}

TEST_F(ConfigTest, BadIniFailsWithContext) {
  auto c = LoadConfig(Write("vigild.conf", "this line has no delimiter\n"));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().text().starts_with("failed to read config: ")) << c.error().text();
}

// A misspelt key must not pass unnoticed while its intended key takes the default: every key of
// the default section that nothing reads is reported with the file and its line, and a file that
// does not load is named in the error.
TEST_F(ConfigTest, UnknownKeysAndErrorsNameTheFile) {
  const std::string path =
      Ini("sockt = /run/x.sock\n# a comment\nsocket = /run/waf.sock\n[DEFAULT]\nloglevel = debug\n"
          "qxcheck_trusted_key = k\n[other]\nanything = 1\n");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->SocketPath, "/run/waf.sock");
  EXPECT_EQ(c->Warnings,
            (std::vector<std::string>{
                fmt::format("unknown key \"sockt\" in {} at line 3 is ignored", path),
                fmt::format("unknown key \"loglevel\" in {} at line 7 is ignored", path)}));
  EXPECT_TRUE(LoadConfig(Ini("socket = /run/waf.sock\n"))->Warnings.empty());

  const std::string bad = Write("bad.conf", "socket = /x\nno delimiter\n");
  auto b = LoadConfig(bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(),
            fmt::format("failed to read config: {}: key-value delimiter not found at line 2: "
                        "\"no delimiter\"",
                        bad));
  // An error in the agent file must begin with that file's path, so that it is not mistaken for
  // one in the INI file.
  Write("agent.yml", "EDGEVEIL:\n  enable: notabool\n");
  auto a = LoadConfig(Ini(""));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().text().starts_with((dir_ / "agent.yml").string() + ": yaml: "))
      << a.error().text();
}

TEST_F(ConfigTest, AgentYaml) {
  Write("agent.yml",
        "EDGEVEIL:\n  enable: true\n  mode: full\n  splash_screen: yes\n"
        "CAPTCHA_DOS:\n  time_frame: 60\n  timeout: 300\n  max_count: 5\n"
        "FIREWALL:\n  unified_access_logger: true\nOTHER:\n  x: [1, 2]\n");
  auto c = LoadConfig(Ini(""));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_TRUE(c->Agent.EdgeveilEnabled);
  EXPECT_EQ(c->Agent.EdgeveilMode, "full");
  EXPECT_TRUE(c->Agent.SplashScreenEnabled);
  EXPECT_TRUE(c->Agent.UalEnabled);
  EXPECT_EQ(c->Agent.CaptchaDefenderMaxCount, 5);
  EXPECT_EQ(c->CaptchaDefenderConfig().TTL, 300);
  EXPECT_TRUE(c->ServerConfig("1.46.0", true).EdgeveilEnabled);

  // In turn: a value that is not a boolean, an unclosed list, a duplicate key, and text where a
  // mapping is expected. Each must fail the load, unlike the empty file below.
  for (const char* bad : {"EDGEVEIL:\n  enable: notabool\n", "EDGEVEIL: [1\n",
                          "EDGEVEIL:\n  enable: true\n  enable: false\n", "EDGEVEIL: text\n"}) {
    SCOPED_TRACE(bad);
    Write("agent.yml", bad);
    EXPECT_FALSE(LoadConfig(Ini("")).has_value());
  }
  Write("agent.yml", "");
  EXPECT_TRUE(LoadConfig(Ini("")).has_value());  // empty: warning and zero values
}

TEST_F(ConfigTest, KeyFileLines) {
  // Only a name at the very start of a line counts, so the commented and indented lines are
  // skipped. The first match wins, and the spaces, semicolon and carriage return around its value
  // are stripped.
  Write("keys.conf",
        "#qxcheck_trusted_key commented;\n"
        "  qxcheck_untrusted_key indented\n"
        "qxcheck_trusted_key  secret-one; \r\n"
        "qxcheck_trusted_key second-match\n"
        "qxcheck_untrusted_key\n");
  auto c = LoadConfig(Ini(""));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->SplashTrustedKey, "secret-one");
  EXPECT_EQ(c->SplashUntrustedKey, "");  // the name alone gives an empty key

  // Without a key file the INI settings stand in for the built-in keys.
  fs::remove(dir_ / "keys.conf");
  // The fallback works per key: one comes from the INI file while the other stays built in.
  auto d = LoadConfig(Ini("qxcheck_trusted_key = from-ini\n"));
  EXPECT_EQ(d->SplashTrustedKey, "from-ini");
  EXPECT_EQ(d->SplashUntrustedKey, kDefaultUntrustedKey);
}

TEST_F(ConfigTest, UnreadableKeyFileIsNamedInTheWarning) {
  const std::string log = (dir_ / "errors.log").string();
  ASSERT_TRUE(logging::LogInitialize("info", false, (dir_ / "access.log").string(), log));
  const std::string keys = (dir_ / "keys.conf").string();
  // A directory in place of the key file makes the read fail even for root, which removing read
  // permission would not.
  fs::create_directories(keys);
  auto c = LoadConfig(Ini(""));
  // Moves logging off the files before the assertions, so that an early return cannot leave later
  // tests logging into a directory that TearDown deletes.
  ASSERT_TRUE(logging::LogInitialize("info", true, "", ""));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->SplashTrustedKey, kDefaultTrustedKey);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(fmt::format(
                "failed to read key \"qxcheck_trusted_key\" from \"{0}\": read {0}: is a directory",
                keys)),
            std::string::npos)
      << text;
}

// The receiver is the old side and the argument the new one. Unchanged fields are left out, and
// the separator stands only between entries.
TEST(AgentConfigDiff, Text) {
  AgentConfig a, b;
  EXPECT_EQ(a.Diff(b), std::make_pair(true, std::string()));
  b.EdgeveilEnabled = true;
  b.EdgeveilMode = "x";
  b.CaptchaDefenderMaxCount = 7;
  auto [eq, text] = a.Diff(b);
  EXPECT_FALSE(eq);
  EXPECT_EQ(text,
            "EdgeveilEnabled: 'false'=>'true'; EdgeveilMode: ''=>'x'; "
            "CaptchaDefenderMaxCount: '0'=>'7'");
}

// Records registrations; the test runs the callbacks by hand.
class RecordingWatcher : public file_watch::IFileWatcher {
 public:
  void Stop() override {}
  Status WatchFiles(file_watch::ActionOnAdd action, file_watch::EventCallback cb,
                    const std::vector<std::string>& paths) override {
    if (fail_on_ && paths.front() == *fail_on_) return Fail("FileWatcher error: boom");
    // A blocking registration runs the callback before returning. This has to precede the move
    // below, which leaves `cb` unusable.
    if (action == file_watch::kActionBlocking) cb();
    callbacks.emplace_back(paths.front(), std::move(cb));
    return {};
  }
  std::optional<std::string> fail_on_;
  // Kept in order of registration, which the test below relies on: 0 is the agent file, 1 the
  // proxy-swap state, 2 the integration file.
  std::vector<std::pair<std::string, file_watch::EventCallback>> callbacks;
};

TEST_F(ConfigTest, WatchersReloadOnlyOnRealChanges) {
  Write("agent.yml", "EDGEVEIL:\n  enable: false\n");
  Write("pxs", "off");
  Write("integration.conf", "[web_server]\nserver_type = nginx\n");
  // The RPC socket path points at nothing, so any attempt to tell the agent about a proxy-swap
  // change fails.
  auto c =
      LoadConfig(Ini(fmt::format("proxyswap_state_path = {}\nintegration_conf_path = {}\n"
                                 "rpc_socket_path = {}\n",
                                 (dir_ / "pxs").string(), (dir_ / "integration.conf").string(),
                                 (dir_ / "absent-rpc.sock").string())));
  ASSERT_TRUE(c.has_value());
  RecordingWatcher w;
  int reloads = 0;
  ASSERT_TRUE(RunConfigWatchers(*c, w, [&] { ++reloads; }).has_value());
  ASSERT_EQ(w.callbacks.size(), 3u);
  EXPECT_EQ(reloads, 0);  // the synchronous runs at registration found nothing new

  Write("agent.yml", "EDGEVEIL:\n  enable: false\nOTHER:\n  a: 1\n");
  w.callbacks[0].second();
  EXPECT_EQ(reloads, 0);  // unrelated section
  Write("agent.yml", "EDGEVEIL:\n  enable: true\n");
  w.callbacks[0].second();
  EXPECT_EQ(reloads, 1);
  // A file that does not parse triggers no reload, so a half-written edit leaves the running
  // configuration alone.
  Write("agent.yml", "EDGEVEIL: [broken\n");
  w.callbacks[0].second();
  EXPECT_EQ(reloads, 1);

  Write("pxs", "off");
  w.callbacks[1].second();
  EXPECT_EQ(reloads, 1);  // same content: no RPC, no reload
  Write("pxs", "on");
  w.callbacks[1].second();
  EXPECT_EQ(reloads, 1);  // the agent could not be told: nothing changes

  Write("integration.conf", "[web_server]\nserver_type = apache\n");
  w.callbacks[2].second();
  EXPECT_EQ(reloads, 2);

  // Failing on the second path shows that registration stops at the first error and returns it,
  // with the agent watcher already registered.
  RecordingWatcher failing;
  failing.fail_on_ = (dir_ / "pxs").string();
  auto st = RunConfigWatchers(*c, failing, [] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(failing.callbacks.size(), 1u);  // later watchers are not registered
}

}  // namespace
}  // namespace vigil::appconfig
