/*
 * Checks how a runner turns the probe output, files and configuration of a scripted host into a
 * mode, paths and status. Most tests fill a Host from the shared fakes, call Start to open a
 * runner on it, and compare what the runner's queries return. Command replies have to be set
 * before Start, because the probes run once there, while state files are read again by later
 * queries. The fakes record commands, reads and writes, which lets a test prove that something was
 * not done. Two tests leave the fakes, one for real shell commands and one for a real temporary
 * directory.
 */
#include "internal/supervisor/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/supervisor/testing/fakes.h"

namespace vigil::supervisor {
namespace {

using namespace fakes;

// The list is compared as a whole, so an added, dropped or reordered probe fails here. Order
// matters because the fifth command runs the path that the first one printed.
TEST(Runner, OpenRunsProbesOnceInOrderAndFailsOnlyOnUnitManager) {
  Host h;
  h.WithApache();
  h.Start();
  const std::vector<std::string> want = {
      "which apachectl",
      "hostname -f",
      "/usr/local/sbin/apm info",
      "nginx -v",
      "/usr/sbin/apachectl -V",  // the trimmed output of the first probe
      "/usr/local/cpanel/cpanel -V",
      "/usr/sbin/plesk sbin nginxmng -s",
  };
  EXPECT_EQ(h.commands->calls, want);
  // Both queries work from the output kept at opening, so the count must stay at seven.
  h.runner->DetectEnv();
  h.runner->IsTessarkMode();
  EXPECT_EQ(h.commands->calls.size(), want.size()) << "detection must not run programs again";

  Host broken;
  // A unit manager that cannot be opened ends Open before the first probe, hence the empty call
  // list. A failed probe is different: it is kept as a failed result and opening goes on.
  broken.systemd->fail_open = true;
  Runner r(broken.systemd, broken.commands, broken.fs, "1.46.0");
  auto st = r.Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "dbus: no bus");
  EXPECT_TRUE(broken.commands->calls.empty());
}

// Mode and rule engine are separate columns because one does not follow from the other: Cloudways
// by host name gives nginx with the rule engine off, and the integration file turns it on without
// changing the mode.
TEST(Runner, ModeTable) {
  struct Case {
    std::string name;
    std::function<void(Host&, Config&)> setup;
    std::string mode;
    bool tessark;
  };
  const Case cases[] = {
      {"plain host", [](Host&, Config&) {}, "standalone", false},
      {"plain Debian host with Apache and module mode: no module support",
       [](Host& h, Config& c) {
         // Apache and module mode do not suffice without a supporting panel. The same two settings
         // on a cPanel host further down give apache.
         h.WithApache();
         c.EdgeveilMode = "module";
       },
       "standalone", false},
      {"Debian host with proxyswap on", [](Host& h, Config&) { h.fs->files[kState] = " on\n"; },
       "nginx", true},
      {"proxyswap on with the fronting proxy off in the agent configuration",
       [](Host& h, Config& c) {
         // The state file decides alone here: with EdgeveilEnabled off the results are the same as
         // in the case before.
         h.fs->files[kState] = "on";
         c.EdgeveilEnabled = false;
       },
       "nginx", true},
      {"proxyswap state other than on", [](Host& h, Config&) { h.fs->files[kState] = "off"; },
       "standalone", false},
      {"Cloudways by host name, no Apache", [](Host& h, Config&) { h.WithCloudwaysHostname(); },
       "nginx", false},
      {"Cloudways host-name suffix is case-sensitive",
       [](Host& h, Config&) {
         h.commands->table["hostname -f"] = {"server.CLOUDWAYSAPPS.COM", {}};
       },
       "standalone", false},
      {"Cloudways by its apm tool",
       [](Host& h, Config&) {
         // This spelling in the tool's output is recognised, although the upper-case host name
         // above is not.
         h.commands->table["/usr/local/sbin/apm info"] = {"Platform: CloudWays Stack", {}};
       },
       "nginx", false},
      {"Cloudways forced to nginx by the integration file",
       [](Host& h, Config&) {
         h.WithCloudwaysHostname();
         h.fs->files[kIntegration] = "[web_server]\nserver_type = nginx\n";
       },
       "nginx", true},
      {"Cloudways hybrid",
       [](Host& h, Config&) {
         // Hybrid needs Apache, a Cloudways host, server_type apache and the feature flag
         // together. The next two cases each take one of these away and fall back to nginx with
         // the rule engine off.
         h.WithApache();
         h.WithCloudwaysHostname();
         h.fs->files[kIntegration] = "[web_server]\nserver_type=apache\n";
         h.fs->files[kFlags] = R"({"flags":["tessark_for_cloudways_hybrid"]})";
       },
       "apache", true},
      {"Cloudways hybrid needs Apache",
       [](Host& h, Config&) {
         h.WithCloudwaysHostname();
         h.fs->files[kIntegration] = "[web_server]\nserver_type=apache\n";
         h.fs->files[kFlags] = R"({"flags":["tessark_for_cloudways_hybrid"]})";
       },
       "nginx", false},
      {"Cloudways hybrid switched off in the configuration",
       [](Host& h, Config& c) {
         h.WithApache();
         h.WithCloudwaysHostname();
         h.fs->files[kIntegration] = "[web_server]\nserver_type=apache\n";
         h.fs->files[kFlags] = R"({"flags":["tessark_for_cloudways_hybrid"]})";
         // The flag is still in the file, but with this switch off it does not count, so one of
         // the hybrid conditions is gone.
         c.EdgeveilUseFeatureFlags = false;
       },
       "nginx", false},
      {"cPanel Apache with the rule-engine flag",
       [](Host& h, Config&) {
         // On cPanel the flag selects Apache by itself; module mode is not needed.
         h.WithApache();
         h.WithCpanel();
         h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
       },
       "apache", true},
      {"cPanel with LiteSpeed: no rule engine for Apache, no module support",
       [](Host& h, Config& c) {
         h.WithApache();
         h.WithCpanel();
         // An empty file at this path is enough. It overrides both the flag and module mode, each
         // of which gives apache without it.
         h.fs->files["/usr/local/lsws"] = "";
         h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
         c.EdgeveilMode = "module";
       },
       "standalone", false},
      {"cPanel Apache in module mode",
       [](Host& h, Config& c) {
         h.WithApache();
         h.WithCpanel();
         c.EdgeveilMode = "module";
       },
       "apache", false},
      {"cPanel with proxyswap",
       [](Host& h, Config&) {
         h.WithCpanel();
         h.fs->files[kState] = "on";
       },
       "nginx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    Config cfg = BaseConfig();
    // The setup has to be finished before Start, which runs the probes and takes the
    // configuration.
    c.setup(h, cfg);
    auto& r = h.Start(cfg);
    auto env = r.DetectEnv();
    ASSERT_TRUE(env);
    EXPECT_EQ(env->mode, c.mode);
    EXPECT_EQ(r.IsTessarkMode(), c.tessark);
  }
}

// cPanel and proxyswap together move the module snippet and the module directory to the ea-nginx
// layout and make the fronting proxy unnecessary. The checker snippet keeps its usual path.
TEST(Runner, CpanelWithProxyswapUsesEaNginxLayout) {
  Host h;
  h.WithCpanel();
  h.fs->files[kState] = "on";
  auto env = h.Start().DetectEnv();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->nginxModuleConf, "/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf");
  EXPECT_EQ(env->ourModulesDir, "/usr/lib64/nginx/modules");
  EXPECT_EQ(env->nginxCheckerConf, "/etc/nginx/conf.d/kelvara-port-cullis.conf");
  EXPECT_FALSE(env->shouldProxyBeRunning());

  Host plain;
  auto penv = plain.Start().DetectEnv();
  EXPECT_EQ(penv->nginxModuleConf, "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf");
  EXPECT_EQ(penv->ourModulesDir, "/usr/share/kelvara-edgeveil/modules");
  EXPECT_TRUE(penv->shouldProxyBeRunning());
}

// DetectEnv takes previousMode from the flag file before it updates that file, so the first call
// reports an empty string and the second reports what the first one wrote.
TEST(Runner, ModeFlagWrittenOnlyOnChange) {
  Host h;
  auto& r = h.Start();
  ASSERT_EQ(r.DetectEnv()->previousMode, "");
  // The number after the at sign is the file mode 0644 in decimal: 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(h.fs->writes, std::vector<std::string>{std::string(kModeFlag) + "=standalone@420"});
  auto again = r.DetectEnv();
  EXPECT_EQ(again->previousMode, "standalone");
  EXPECT_EQ(h.fs->writes.size(), 1u);

  // The same runner must notice the new state file without another Start.
  h.fs->files[kState] = "on";
  EXPECT_EQ(r.DetectEnv()->mode, "nginx");
  EXPECT_EQ(h.fs->files[kModeFlag], "nginx");
  EXPECT_EQ(h.fs->writes.size(), 2u);
  // IsTessarkMode detects nothing and writes nothing.
  EXPECT_TRUE(r.IsTessarkMode());
  EXPECT_EQ(h.fs->writes.size(), 2u);
}

// Loading is on unless the trimmed content is exactly "disable". Thus " disable " switches it off,
// while "Disable", "disabled", an empty file and a missing file leave it on.
TEST(Runner, ModuleLoadingSwitch) {
  struct Case {
    // No value means that the file is not created at all, which is a different case from an empty
    // file.
    std::optional<std::string> content;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"disable\n", false}, {" disable ", false}, {"Disable", true},
      {"disabled", true},   {"", true},           {"enable\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    Host h;
    if (c.content) h.fs->files[kModuleLoading] = *c.content;
    EXPECT_EQ(h.Start().IsModuleLoadingEnabled(), c.enabled);
  }
}

// Flags are optional, so input that cannot be used gives an empty set and not an error. Where two
// members match, the later list replaces the earlier one; the lists are not merged.
TEST(Runner, FeatureFlags) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, {}},
      {"list with an empty entry", R"({"flags":["a","","b"]})", {"a", "b"}},
      {"member name in another case", R"({"Flags":["a"]})", {"a"}},
      {"the last member of a name in any case wins", R"({"flags":["a"],"FLAGS":["b"]})", {"b"}},
      {"text that is not UTF-8 beside the list", "{\"note\":\"caf\xe9\",\"flags\":[\"a\"]}", {"a"}},
      {"other keys only", R"({"other":["a"]})", {}},
      {"null list", R"({"flags":null})", {}},
      {"invalid JSON", R"({"flags":[)", {}},
      {"not a list", R"({"flags":"a"})", {}},
      {"not an object", R"(["a"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    if (c.file) h.fs->files[kFlags] = *c.file;
    EXPECT_EQ(h.Start().FeatureFlags(BaseConfig()), c.want);
  }
}

// This flag on this host would turn the rule engine on, as the mode table shows, so the false
// result comes from the switch.
TEST(Runner, FeatureFlagsNotReadWhenSwitchedOff) {
  Host h;
  h.WithApache();
  h.WithCpanel();
  h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
  Config cfg = BaseConfig();
  cfg.EdgeveilUseFeatureFlags = false;
  auto& r = h.Start(cfg);
  EXPECT_FALSE(r.IsTessarkMode());
  r.DetectEnv();
  for (const auto& path : h.fs->reads) EXPECT_NE(path, kFlags);
}

TEST(Runner, StatusReportsDetectedPlatform) {
  Host h;
  h.fs->files[kState] = "on";
  // Being enabled has its own file, apart from the on/off state, so both status fields can be true
  // at once.
  h.fs->files["/var/lib/proxyswap/setup_status"] = "installing\n";
  auto st = h.Start().GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->platform.modularity_mode, "nginx");
  EXPECT_TRUE(st->platform.is_pxs_enabled);
  EXPECT_TRUE(st->platform.is_pxs_being_enabled);
  EXPECT_TRUE(st->platform.module_load_enabled);
  EXPECT_EQ(st->daemon.version, "1.46.0");
  EXPECT_TRUE(st->config.edgeveil_enabled);
}

// A missing section or key gives an empty string. The key counts inside [web_server] and not in
// another section, and spaces around the equals sign are dropped.
TEST(ParseWebServerType, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"[other]\nserver_type=nginx\n", ""},
      {"[web_server]\nname=x\n", ""},
      {"[web_server]\nserver_type = apache\n", "apache"},
      {"server_type=nginx\n[web_server]\nserver_type=nginx\n", "nginx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseWebServerType(c.in), c.want);
  }
}

TEST(RealCommands, InterleavedOutputAndGoErrors) {
  auto cmds = NewRealCommands();
  // Both streams must end up in one string in the order written, and the output must survive a
  // failing exit.
  auto r = cmds->Run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\nerr\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.error().text(), "exit status 3");

  auto ok = cmds->Run("/bin/sh", {"-c", "printf x"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "x");

  // A program that never started fails through the same result as a non-zero exit, so callers need
  // to check just ok().
  auto missing = cmds->Run("no-such-program-vigil", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.error().text(),
            "exec: \"no-such-program-vigil\": executable file not found in $PATH");

  auto empty = cmds->Run("", {"-V"});
  EXPECT_FALSE(empty.ok());
}

// Up to 200 characters stay whole. Here 205 go in: the first and last 100 are kept and the five
// between them become the marker.
TEST(CutForLog, KeepsShortAndCutsLong) {
  EXPECT_EQ(CutForLog(std::string(200, 'a')), std::string(200, 'a'));
  std::string long_out = std::string(100, 'a') + std::string(5, 'm') + std::string(100, 'z');
  EXPECT_EQ(CutForLog(long_out), std::string(100, 'a') + "[cut]" + std::string(100, 'z'));
}

}  // namespace
}  // namespace vigil::supervisor

namespace vigil::supervisor {
namespace {

using namespace fakes;

// A Debian host without a panel, on the real file system: the proxyswap state file alone puts the
// daemon in rule-engine mode, and the mode flag file records "nginx" once.
TEST(Runner, DebianHostWithProxyswapOnRealFiles) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/supervisor-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto fs = NewRealFS();
  Config cfg = BaseConfig();
  cfg.PXSStatePath = dir + "/state";
  cfg.ModeFlagPath = dir + "/modularity_mode";
  cfg.IntegrationConfPath = dir + "/integration.conf";
  cfg.FeatureFlagsPath = dir + "/feature_flags.json";
  PlatformSettings s;
  s.cpanelBinary = dir + "/cpanel";
  s.liteSpeedDir = dir + "/lsws";
  s.redhatRelease = dir + "/redhat-release";
  s.moduleLoadingFile = dir + "/module_loading";
  // Just the file system is real; units and commands stay fakes, so the machine's own programs
  // cannot affect the result.
  Runner r(std::make_shared<FakeSystemd>(), std::make_shared<FakeCommands>(), fs, "1.46.0", s);
  ASSERT_TRUE(r.Open());
  r.Update(cfg);
  EXPECT_FALSE(r.IsTessarkMode());
  // The answer follows the file on each call: true once it is written, false again after the
  // removal below, with no Update in between.
  ASSERT_TRUE(fs->WriteFile(cfg.PXSStatePath, "on\n", 0644));
  EXPECT_TRUE(r.IsTessarkMode());
  auto env = r.DetectEnv();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->mode, "nginx");
  EXPECT_EQ(*fs->ReadFile(cfg.ModeFlagPath), "nginx");
  // A missing path is a successful false and not an error, which is what makes the dereference
  // valid.
  EXPECT_FALSE(*fs->Exists(s.cpanelBinary));
  ASSERT_TRUE(fs->Remove(cfg.PXSStatePath));
  EXPECT_FALSE(r.IsTessarkMode());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vigil::supervisor
