#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/runner.h"
#include "internal/supervisor/testing/fakes.h"

namespace vigil::supervisor {
namespace {

using namespace fakes;
using Calls = std::vector<std::string>;

constexpr char kModuleConf[] = "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf";
constexpr char kCheckerConf[] = "/etc/nginx/conf.d/kelvara-port-cullis.conf";

// Outcome of one pass: its status and how often the change callback ran, which should be 0 or 1.
struct Managed {
  Status status;
  int callbacks = 0;
};

// The lambda refers to the local m, which is fine because ManageUnits calls it before returning,
// if at all.
Managed Manage(Runner& r) {
  Managed m;
  m.status = r.ManageUnits([&m] { ++m.callbacks; });
  return m;
}

// Moves a host from apache to nginx mode: the flag file names the old mode, while proxyswap is on
// and nginx is present.
TEST(ManageUnits, ApacheToNginx) {
  Host h;
  h.WithApache();
  h.WithApacheSources();
  h.WithNginx();
  h.fs->files[kModeFlag] = "apache";
  h.fs->files["/etc/apache2/mods-available/vigilcl.conf"] = "LoadModule vigilcl_module /x.so\n";
  h.fs->links["/etc/apache2/mods-enabled/vigilcl.conf"] =
      "/etc/apache2/mods-available/vigilcl.conf";
  h.fs->files[kState] = "on";
  h.systemd->active = {"apache2", "nginx", "kelvara-edgeveil"};
  auto& r = h.Start();
  auto m = Manage(r);
  ASSERT_TRUE(m.status) << m.status.error().text();
  EXPECT_EQ(m.callbacks, 1);
  // Removing the stale Apache snippet causes the restart, installing the nginx one the reload.
  EXPECT_EQ(h.systemd->calls, (Calls{"Restart apache2", "Reload nginx"}))
      << "the proxy unit is not expected on a proxyswap host and is left alone";
  // Just the enabling link goes; the file it pointed to stays, so the module can be enabled again
  // later.
  EXPECT_FALSE(h.fs->links.contains("/etc/apache2/mods-enabled/vigilcl.conf"));
  EXPECT_TRUE(h.fs->files.contains("/etc/apache2/mods-available/vigilcl.conf"));
  EXPECT_TRUE(h.fs->files.contains(kModuleConf));
  // The flag now holds the new mode, which the next pass compares against.
  EXPECT_EQ(h.fs->files[kModeFlag], "nginx");
}

// Covers the branches at the end of DoStart on a host without web servers, where the proxy job is
// the sole unit call.
TEST(ManageUnits, ProxyUnitReloadStartAndRestart) {
  struct Case {
    std::string name;
    // nullopt leaves the file out altogether, which is not the same as an empty file.
    std::optional<std::string> mode_flag;
    bool proxy_active;
    Calls calls;
    int callbacks;
  };
  const Case cases[] = {
      {"active, mode unchanged: reloaded on every pass, no callback",
       "standalone",
       true,
       {"Reload kelvara-edgeveil"},
       0},
      {"active, mode flag file missing: restarted",
       std::nullopt,
       true,
       {"Restart kelvara-edgeveil"},
       1},
      {"active, mode changed: restarted", "nginx", true, {"Restart kelvara-edgeveil"}, 1},
      {"inactive: started", "standalone", false, {"Start kelvara-edgeveil"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case keeps recorded calls and active units from leaking into the next.
    Host h;
    if (c.mode_flag) h.fs->files[kModeFlag] = *c.mode_flag;
    if (c.proxy_active) h.systemd->active.insert("kelvara-edgeveil");
    auto& r = h.Start();
    auto m = Manage(r);
    ASSERT_TRUE(m.status);
    EXPECT_EQ(h.systemd->calls, c.calls);
    EXPECT_EQ(m.callbacks, c.callbacks);
  }
}

TEST(ManageUnits, FailuresEndThePassWithoutCallback) {
  {
    SCOPED_TRACE("proxy unit fails to start");
    Host h;
    // Failures are keyed by the same "job unit" text that the calls list records.
    h.systemd->failing.insert("Start kelvara-edgeveil");
    auto m = Manage(h.Start());
    ASSERT_FALSE(m.status);
    EXPECT_EQ(m.status.error().text(), "Start unit kelvara-edgeveil (after 1 attempts): failed");
    EXPECT_EQ(m.callbacks, 0);
  }
  {
    SCOPED_TRACE("nginx module missing");
    Host h;
    h.WithNginx();
    h.fs->files[kState] = "on";
    // With proxyswap on, the pass needs this nginx module file; without it the pass ends in an
    // error and the callback stays silent.
    h.fs->files.erase("/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.24.0.so");
    auto m = Manage(h.Start());
    ASSERT_FALSE(m.status);
    EXPECT_EQ(m.callbacks, 0);
  }
}

// A unit job failure is either handed back (the proxy unit's start, which ends the pass and which
// the main loop logs) or logged here once (reloads and restarts, which do not): never both, never
// neither.
TEST(ManageUnits, UnitFailuresAreReturnedOrLoggedOnce) {
  // The process id in the name keeps test processes running side by side out of each other's logs.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vigil-supervisor-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "errors.log").string();
  const auto saved = logging::LogGetLevel();
  // Logging goes to files at info level, so warnings are written and can be read back below.
  ASSERT_TRUE(logging::LogInitialize("info", false, (dir / "access.log").string(), log));
  {
    // Proxy active and mode unchanged leads to a reload. Its failure does not reach the status, so
    // the log is the one place it shows.
    Host h;
    h.fs->files[kModeFlag] = "standalone";
    h.systemd->active = {"kelvara-edgeveil"};
    h.systemd->failing.insert("Reload kelvara-edgeveil");
    EXPECT_TRUE(Manage(h.Start()).status);
  }
  {
    // An inactive proxy leads to a start, whose failure is returned.
    Host h;
    h.systemd->failing.insert("Start kelvara-edgeveil");
    EXPECT_FALSE(Manage(h.Start()).status);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // Logging is put back before the directory is deleted and before the text is checked, so a
  // failed expectation does not leave later tests with the wrong log setup.
  ASSERT_TRUE(logging::LogInitialize(logging::LevelName(saved), true, "", ""));
  std::filesystem::remove_all(dir);
  // The closing newline in the pattern makes sure nothing follows the error text on that line.
  EXPECT_NE(text.str().find("WARNING: supervisor: failed to reload unit kelvara-edgeveil: Reload "
                            "unit kelvara-edgeveil (after 1 attempts): failed\n"),
            std::string::npos)
      << text.str();
  // The start failure was handed to the caller, so it must not appear in the log as well.
  EXPECT_EQ(text.str().find("Start unit"), std::string::npos) << text.str();
}

TEST(ManageUnits, ProxyswapInstallingOnlyStopsTheProxy) {
  Host h;
  h.WithNginx();
  h.fs->files[kState] = "on";
  // The line break is deliberate: the status has to be recognised with it.
  h.fs->files[kSetupStatus] = "installing\n";
  h.systemd->active.insert("kelvara-edgeveil");
  auto& r = h.Start();
  auto m = Manage(r);
  ASSERT_TRUE(m.status);
  EXPECT_EQ(m.callbacks, 0);
  // One stop and no nginx reload: the guard in DoActivate returned before DoStart.
  EXPECT_EQ(h.systemd->calls, Calls{"Stop kelvara-edgeveil"});
  EXPECT_FALSE(h.fs->files.contains(kModuleConf));
  // Once the proxy is down the normal path runs.
  m = Manage(r);
  // The setup status still reads "installing"; this pass gets through because the first one left
  // the proxy inactive.
  EXPECT_EQ(m.callbacks, 1);
  EXPECT_TRUE(h.fs->files.contains(kModuleConf));
}

// Edgeveil is switched off here, so the rule engine enabled by the feature flag is what makes
// ManageUnits activate instead of deactivate.
TEST(ManageUnits, CpanelRuleEngineForApache) {
  Host h;
  h.WithApache();
  h.WithCpanel();
  h.WithApacheSources();
  h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
  Config cfg = BaseConfig();
  cfg.EdgeveilEnabled = false;
  auto& r = h.Start(cfg);
  auto m = Manage(r);
  ASSERT_TRUE(m.status) << m.status.error().text();
  EXPECT_EQ(m.callbacks, 1);
  EXPECT_EQ(h.fs->links["/etc/apache2/mods-enabled/vigilcl.conf"],
            "/etc/apache2/mods-available/vigilcl.conf");
  // The module is enabled and Apache restarted before the proxy is started.
  EXPECT_EQ(h.systemd->calls, (Calls{"Restart apache2", "Start kelvara-edgeveil"}));
  // Next pass: nothing to install, the proxy reloaded.
  m = Manage(r);
  // A reload alone is not a change, so the callback count is 0 although a unit job ran.
  EXPECT_EQ(m.callbacks, 0);
  EXPECT_EQ(h.systemd->calls.back(), "Reload kelvara-edgeveil");
}

// The mode is standalone, yet snippets of both web servers are present. DoStop must clear both,
// since it does not look at the mode for removals.
TEST(ManageUnits, DeactivationRemovesEverything) {
  Host h;
  h.WithApache();
  h.fs->dirs.insert("/etc/apache2/conf.d");
  h.fs->files["/etc/apache2/conf.d/portcullis.conf"] = "LoadModule p /x.so\n";
  h.fs->files[kModuleConf] = "load_module /x.so;";
  h.fs->files[kModeFlag] = "standalone";
  h.systemd->active = {"kelvara-edgeveil", "nginx", "apache2"};
  Config cfg = BaseConfig();
  cfg.EdgeveilEnabled = false;
  auto& r = h.Start(cfg);
  auto m = Manage(r);
  ASSERT_TRUE(m.status);
  EXPECT_EQ(m.callbacks, 1);
  // Follows the order in DoStop: proxy, Apache, nginx.
  EXPECT_EQ(h.systemd->calls, (Calls{"Stop kelvara-edgeveil", "Restart apache2", "Reload nginx"}));
  EXPECT_FALSE(h.fs->files.contains("/etc/apache2/conf.d/portcullis.conf"));
  EXPECT_FALSE(h.fs->files.contains(kModuleConf));
}

TEST(Deactivate, BeforeUpdateDoesNothingAfterItDeactivates) {
  Host h;
  h.systemd->active.insert("kelvara-edgeveil");
  h.fs->files[kModuleConf] = "load_module /x.so;";
  // Built by hand so that the test decides when the first Update happens.
  Runner r(h.systemd, h.commands, h.fs, "1.46.0");
  ASSERT_TRUE(r.Open());
  r.Deactivate();
  // Without a configuration, Deactivate must leave even an active proxy and an installed snippet
  // alone.
  EXPECT_TRUE(h.systemd->calls.empty());
  EXPECT_TRUE(h.fs->writes.empty());

  r.Update(BaseConfig());  // the proxy is wanted, but deactivation does not ask
  r.Deactivate();
  EXPECT_EQ(h.systemd->calls, (Calls{"Stop kelvara-edgeveil", "Reload nginx"}));
  EXPECT_FALSE(h.fs->files.contains(kModuleConf));
}

TEST(Deactivate, CpanelProxyswapRunsEaNginxAndKeepsTheProxy) {
  Host h;
  h.WithCpanel();
  h.fs->files[kState] = "on";
  h.fs->files["/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf"] = "load_module /x.so;";
  h.systemd->active.insert("kelvara-edgeveil");
  auto& r = h.Start();
  r.Deactivate();
  // An empty list also shows that no plain nginx reload was requested; the script checked next
  // replaces it.
  EXPECT_TRUE(h.systemd->calls.empty()) << "nginx mode leaves the proxy alone";
  EXPECT_EQ(h.commands->Count("/usr/local/cpanel/scripts/ea-nginx config --all"), 1u);
}

TEST(Purge, RemovesEverySnippetAndReportsSuccess) {
  const auto saved = logging::LogGetLevel();
  // Purge switches to debug for its own run. Starting from trace, a different level, lets the
  // check at the end tell a restored level from one left at debug.
  ASSERT_TRUE(logging::LogSetLevel("trace"));
  {
    SCOPED_TRACE("host without web-server units");
    Host h;
    auto& r = h.Start();
    EXPECT_TRUE(r.Purge());
    // The stop is requested although the proxy was never active.
    EXPECT_EQ(h.systemd->calls, Calls{"Stop kelvara-edgeveil"});
    // An exact list: the three fixed paths in the order Purge walks them, with no further removals
    // when no other snippet exists.
    EXPECT_EQ(h.fs->removes, (Calls{"/etc/nginx/conf.d/kelvara-port-cullis.conf",
                                    "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf",
                                    "/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf"}));
  }
  {
    SCOPED_TRACE("active web servers, snippets everywhere");
    Host h;
    h.WithApache();
    h.fs->files["/etc/apache2/mods-enabled/vigilcl.conf"] = "x";
    h.fs->files["/etc/apache2/mods-available/vigilcl.conf"] = "x";
    h.fs->files[kModuleConf] = "x";
    h.fs->files[kCheckerConf] = "x";
    h.fs->files["/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf"] = "x";
    h.fs->files[kModuleLoading] = "disable\n";
    // httpd is not active, so the restarts expected below are nginx and apache2, in the order of
    // the list in Purge.
    h.systemd->active = {"nginx", "apache2", "kelvara-edgeveil"};
    auto& r = h.Start();
    EXPECT_TRUE(r.Purge());
    EXPECT_EQ(h.systemd->calls,
              (Calls{"Restart nginx", "Restart apache2", "Stop kelvara-edgeveil"}));
    EXPECT_FALSE(h.fs->files.contains("/etc/apache2/mods-enabled/vigilcl.conf"));
    EXPECT_FALSE(h.fs->files.contains(kModuleConf));
    EXPECT_FALSE(h.fs->files.contains(kCheckerConf));
    EXPECT_FALSE(h.fs->files.contains("/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf"));
    // Left in place: the mods-available copy, the mode flag and the module-loading switch.
    EXPECT_TRUE(h.fs->files.contains("/etc/apache2/mods-available/vigilcl.conf"));
    EXPECT_TRUE(h.fs->files.contains(kModeFlag));
    EXPECT_TRUE(h.fs->files.contains(kModuleLoading));
  }
  EXPECT_EQ(logging::LogGetLevel(), logging::Level::kTrace) << "the previous level is back";
  ASSERT_TRUE(logging::LogSetLevel(logging::LevelName(saved)));
}

// Under a relocation root (VIGILD_ROOT: demos and tests) every host file the supervisor examines,
// reads, writes or removes lies below the root, and so does every platform program it runs by
// path: a host whose web servers are fully set up is never touched.
TEST(Relocation, EveryHostPathFollowsTheRoot) {
  paths::SetRootForTest("/demo");
  // Puts the root back even when an ASSERT leaves the test early. Otherwise later tests in the
  // process would look for their files below /demo.
  struct Restore {
    ~Restore() { paths::SetRootForTest(""); }
  } restore;
  Host h;
  h.WithApache();
  h.WithApacheSources();
  h.WithNginx();
  h.WithCpanel();
  h.commands->table["/usr/local/cpanel/cpanel -V"] = Ok("110.0 (build 17)\n");
  // These files lie outside the root. Code that forgot to apply the root would read, change or
  // remove one of them, and the checks at the end would notice.
  h.fs->files[kModuleConf] = "load_module /host.so;";
  h.fs->files[kCheckerConf] = "portcullis unix:/host.sock;";
  h.fs->files["/etc/apache2/mods-enabled/portcullis.conf"] = "LoadModule portcullis_module /x.so\n";
  h.fs->files["/usr/share/kelvara-edgeveil/module_loading"] = "enable\n";
  // A copy taken before the runner exists, compared with the final contents at the end.
  const auto host_files = h.fs->files;
  // The relocated platform: a plain Debian host with nginx and the module, proxyswap on.
  const std::string module =
      "/demo/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.24.0.so";
  h.fs->files[module] = "ELF";
  h.fs->dirs.insert("/demo/etc/nginx/modules-enabled");
  h.fs->dirs.insert("/demo/etc/nginx/conf.d");
  h.fs->dirs.insert("/demo/usr/share/kelvara-edgeveil");
  Config cfg = BaseConfig();
  // The configured paths already include the root.
  cfg.PXSStatePath = "/demo/state/proxyswap";
  cfg.ModeFlagPath = "/demo/state/modularity_mode";
  cfg.IntegrationConfPath = "/demo/state/integration.conf";
  cfg.FeatureFlagsPath = "/demo/state/feature_flags.json";
  h.fs->files[cfg.PXSStatePath] = "on";
  h.systemd->active = {"nginx", "apache2", "kelvara-edgeveil"};

  Runner r(h.systemd, h.commands, h.fs, "1.46.0");
  ASSERT_TRUE(r.Open());
  r.Update(cfg);
  // A null callback is allowed even though this pass installs a snippet and so reports a change.
  auto managed = r.ManageUnits(nullptr);
  EXPECT_TRUE(managed) << managed.error().text();
  EXPECT_EQ(h.fs->files["/demo/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf"],
            "load_module " + module + ";");
  auto status = r.GetStatus();
  EXPECT_TRUE(status && status->module.module_path == module);
  ASSERT_TRUE(r.ModuleLoadingSet("disable"));
  // The setter writes the value with a line break added.
  EXPECT_EQ(h.fs->files["/demo/usr/share/kelvara-edgeveil/module_loading"], "disable\n");
  (void)r.ModuleLoadingStatus();
  // Purge and Deactivate run last so that the paths used for removal are recorded too.
  EXPECT_TRUE(r.Purge());
  r.Deactivate();

  // The slash at the end matters: "/demo2/x" does not count as below the root.
  auto below_root = [](std::string_view path) { return path.starts_with("/demo/"); };
  // Lookups are checked as well as removals, so a mere existence test outside the root fails even
  // if it changed nothing.
  for (const auto* list : {&h.fs->exists, &h.fs->reads, &h.fs->removes}) {
    for (const auto& path : *list) EXPECT_TRUE(below_root(path)) << path;
  }
  for (const auto& write : h.fs->writes) {
    EXPECT_TRUE(below_root(write)) << write;
  }
  // If a host file had been removed, the lookup would create an empty entry, which then differs
  // from the saved content.
  for (const auto& [path, content] : host_files) {
    EXPECT_EQ(h.fs->files[path], content) << path;
  }
  // Programs named by path are the relocated platform's; apachectl is whatever PATH finds.
  for (const auto& call : h.commands->calls) {
    // Calls by bare name are skipped, since PATH decides where those programs come from.
    if (call.starts_with("/") && !call.starts_with("/usr/sbin/apachectl ")) {
      EXPECT_TRUE(below_root(call)) << call;
    }
  }
}

}  // namespace
}  // namespace vigil::supervisor
