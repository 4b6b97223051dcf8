/*
 * Drives the snippet steps of a runner on a scripted host and checks the result, the files left
 * behind and the commands and unit jobs recorded. A typical test prepares files, directories and
 * command replies, calls Start, then hands the Env from DetectEnv to a Put, Install or Remove
 * call. Call counts show whether a step stopped before or after the configuration test. Replies
 * queued for one command are used in order, so the same test command can pass first and fail
 * later.
 */
#include <gtest/gtest.h>

#include "internal/supervisor/runner.h"
#include "internal/supervisor/testing/fakes.h"

namespace vigil::supervisor {
namespace {

using namespace fakes;

// The plain nginx layout; the next-but-one constant is the module snippet of the ea-nginx layout,
// which shares the checker path.
constexpr char kModuleConf[] = "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf";
constexpr char kCheckerConf[] = "/etc/nginx/conf.d/kelvara-port-cullis.conf";
constexpr char kEaModuleConf[] = "/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf";
// Has to equal the line built in snippets.cpp, since the tests compare whole file contents.
constexpr char kChecker[] = "portcullis unix:/var/run/kelvara/libiplists-daemon.sock;";

// Covers each way the module file name is chosen and the failures that come before nginx -t.
// PutNginxConf is called directly, so neither a post-test nor a reload takes part.
TEST(NginxSnippets, ModuleFileChoiceAndVersion) {
  struct Case {
    std::string name;
    std::function<void(Host&)> setup;
    std::string module_path;  // expected in the module snippet; "" when the call fails
    std::string error;
  };
  const Case cases[] = {
      {"default host: the access checker for nginx's version", [](Host&) {},
       "/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.24.0.so", ""},
      {"forced rule engine: the connector",
       [](Host& h) {
         // A Cloudways host with server_type nginx is what sets the forced rule engine, and that
         // picks the versioned vigil module.
         h.WithCloudwaysHostname();
         h.fs->files[kIntegration] = "[web_server]\nserver_type=nginx\n";
       },
       "/usr/share/kelvara-edgeveil/modules/ngx_http_vigil_module_1.24.0.so", ""},
      {"cPanel with proxyswap: the unversioned connector of ea-nginx",
       [](Host& h) {
         h.WithCpanel();
         // PutNginxConf checks for this module file and for the directory of the snippet, so the
         // ea-nginx case has to supply both.
         h.fs->files["/usr/lib64/nginx/modules/ngx_http_vigil_module.so"] = "ELF";
         h.fs->dirs.insert("/etc/nginx/conf.d/modules");
       },
       "/usr/lib64/nginx/modules/ngx_http_vigil_module.so", ""},
      {"no three-number version: a file name with an empty version",
       [](Host& h) { h.commands->table["nginx -v"] = Ok("nginx version: nginx/1.24\n"); }, "",
       "unable to find nginx module for version '' in "
       "'/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_.so'"},
      {"a module file missing for this version",
       [](Host& h) { h.commands->table["nginx -v"] = Ok("nginx version: nginx/1.25.3\n"); }, "",
       "unable to find nginx module for version '1.25.3' in "
       "'/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.25.3.so'"},
      {"a failing nginx -v stops cPanel's unversioned installation too",
       [](Host& h) {
         // The version is looked up before the file name is chosen. The probe error therefore
         // comes back even though this name holds no version and the module file exists.
         h.WithCpanel();
         h.fs->files["/usr/lib64/nginx/modules/ngx_http_vigil_module.so"] = "ELF";
         h.commands->table["nginx -v"] = Failed();
       },
       "", "nginx -v failed: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.WithNginx();
    h.fs->files[kState] = "on";
    // Runs after the common setup, so a case can replace a reply such as that of nginx -v, and
    // before Start, which reads it.
    c.setup(h);
    auto& r = h.Start();
    auto env = r.DetectEnv();
    ASSERT_TRUE(env);
    auto changed = r.PutNginxConf(*env);
    if (!c.error.empty()) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().text(), c.error);
      // These failures are found before the pre-test, so nginx is not asked and no snippet
      // appears.
      EXPECT_EQ(h.commands->Count("nginx -t"), 0u);
      EXPECT_FALSE(h.fs->files.contains(env->nginxModuleConf));
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(h.fs->files[env->nginxModuleConf], "load_module " + c.module_path + ";");
  }
}

TEST(NginxSnippets, UnchangedContentIsNotWrittenButStillPreTested) {
  Host h;
  h.WithNginx();
  h.fs->files[kState] = "on";
  auto& r = h.Start();
  auto env = *r.DetectEnv();
  // The first installation on this host writes both snippets, so the whole path runs: pre-test,
  // writes, post-test and unit job.
  ASSERT_TRUE(*r.InstallNginxConf(env));
  EXPECT_EQ(h.fs->files[kCheckerConf], kChecker);
  EXPECT_EQ(h.commands->Count("nginx -t"), 2u);  // before and after the change
  EXPECT_EQ(h.systemd->calls, std::vector<std::string>{"Restart nginx"});  // was not active

  const size_t writes = h.fs->writes.size();
  auto again = r.InstallNginxConf(env);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(h.fs->writes.size(), writes);
  // Two tests came from the first call. The second adds the pre-test alone, because without a
  // change InstallNginxConf returns before the post-test.
  EXPECT_EQ(h.commands->Count("nginx -t"), 3u) << "the pre-test runs on every call";
  EXPECT_EQ(h.systemd->calls.size(), 1u) << "no reload without a change";

  // An active nginx is reloaded, not restarted.
  h.fs->files.erase(kModuleConf);
  // The module snippet is gone at this point, so the next call has something to write; otherwise
  // it would return before the unit job.
  h.systemd->active.insert("nginx");
  ASSERT_TRUE(*r.InstallNginxConf(env));
  EXPECT_EQ(h.systemd->calls.back(), "Reload nginx");
}

TEST(NginxSnippets, CheckerDifferingOnlyInPassUriIsRewritten) {
  Host h;
  h.WithNginx();
  h.WithCpanel();
  h.fs->files[kState] = "on";
  h.fs->files["/usr/lib64/nginx/modules/ngx_http_vigil_module.so"] = "ELF";
  // This snippet already has the expected content, so a reported change can come only from the
  // checker.
  h.fs->files[kEaModuleConf] = "load_module /usr/lib64/nginx/modules/ngx_http_vigil_module.so;";
  // The content for a host without cPanel: the socket line is right, but the portcullis_pass_uri
  // line is missing.
  h.fs->files[kCheckerConf] = kChecker;
  auto& r = h.Start();
  auto env = *r.DetectEnv();
  auto changed = r.InstallNginxConf(env);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(
      h.fs->files[kCheckerConf],
      std::string(kChecker) + "\nportcullis_pass_uri /z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1;");
  // cPanel's nginx applies its configuration itself: no post-test, no reload.
  EXPECT_EQ(h.commands->Count("/usr/local/cpanel/scripts/ea-nginx config --all"), 1u);
  // The one run is the pre-test, which cPanel hosts go through as well.
  EXPECT_EQ(h.commands->Count("nginx -t"), 1u);
  EXPECT_TRUE(h.systemd->calls.empty());
}

// Covers a refusal before the pre-test and one by the pre-test itself.
TEST(NginxSnippets, RefusalsLeaveEveryFileUntouched) {
  {
    SCOPED_TRACE("missing snippet directory");
    Host h;
    h.WithNginx();
    // The directory of the module snippet. It is checked before the first write, so the checker is
    // not written either.
    h.fs->dirs.erase("/etc/nginx/modules-enabled");
    h.fs->files[kState] = "on";
    auto& r = h.Start();
    // DetectEnv records the mode in its flag file, which accounts for the single write expected
    // below.
    auto changed = r.PutNginxConf(*r.DetectEnv());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(),
              std::string("unable to find directory for config '") + kModuleConf + "'");
    EXPECT_EQ(h.fs->writes.size(), 1u) << "only the mode flag";
  }
  {
    SCOPED_TRACE("failing pre-test");
    Host h;
    h.WithNginx();
    // A table reply is given on each call, so the very first nginx -t fails and the files are
    // never reached.
    h.commands->table["nginx -t"] = Failed("nginx: [emerg] unknown directive");
    h.fs->files[kState] = "on";
    auto& r = h.Start();
    auto changed = r.InstallNginxConf(*r.DetectEnv());
    ASSERT_FALSE(changed);
    // The error carries the exit status; the program's own output is not part of it.
    EXPECT_EQ(changed.error().text(),
              "invalid nginx config before installing module: exit status 1");
    EXPECT_FALSE(h.fs->files.contains(kModuleConf));
    EXPECT_FALSE(h.fs->files.contains(kCheckerConf));
  }
}

TEST(NginxSnippets, FailingPostTestRollsBackWithoutReload) {
  Host h;
  h.WithNginx();
  h.fs->files[kState] = "on";
  h.systemd->active.insert("nginx");
  // The pre-test takes the first reply and passes; the post-test takes the second and fails.
  h.commands->queued["nginx -t"] = {Ok(), Failed("dlopen() failed")};
  auto& r = h.Start();
  auto changed = r.InstallNginxConf(*r.DetectEnv());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed) << "a rolled-back write is still a change";
  // Neither snippet existed before, so removing both brings the host back to where it began.
  EXPECT_FALSE(h.fs->files.contains(kModuleConf));
  EXPECT_FALSE(h.fs->files.contains(kCheckerConf));
  EXPECT_TRUE(h.systemd->calls.empty()) << "nginx keeps the configuration that passed";
}

TEST(NginxSnippets, ModuleLoadingDisabledRemovesAndReloads) {
  Host h;
  h.WithNginx();
  h.fs->files[kState] = "on";
  // Makes PutNginxConf take its removal path, which InstallNginxConf then treats like any other
  // change.
  h.fs->files[kModuleLoading] = "disable\n";
  h.fs->files[kModuleConf] = "load_module /x.so;";
  h.fs->files[kCheckerConf] = kChecker;
  h.systemd->active.insert("nginx");
  auto& r = h.Start();
  auto changed = r.InstallNginxConf(*r.DetectEnv());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(h.fs->files.contains(kModuleConf));
  EXPECT_FALSE(h.fs->files.contains(kCheckerConf));
  // The removal path has no pre-test, so this is the post-test alone.
  EXPECT_EQ(h.commands->Count("nginx -t"), 1u) << "tested after the removal";
  EXPECT_EQ(h.systemd->calls, std::vector<std::string>{"Reload nginx"});
}

// The module snippet is tried first. When its removal fails, the loop ends and the checker stays,
// even though it could have been removed.
TEST(NginxSnippets, RemovalStopsAtTheFirstFailure) {
  Host h;
  h.fs->files[kModuleConf] = "load_module /x.so;";
  h.fs->files[kCheckerConf] = kChecker;
  // Makes the fake refuse this one path, while other removals still work.
  h.fs->failing_removes.insert(kModuleConf);
  auto& r = h.Start();
  auto removed = r.RemoveNginxConfig(*r.DetectEnv());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), std::string("failed to remove nginx config ") + kModuleConf +
                                        ": remove " + kModuleConf + ": permission denied");
  EXPECT_TRUE(h.fs->files.contains(kCheckerConf));
}

// The cPanel host in module mode (access checker) or with the rule-engine flag (connector).
Host ApacheHost(bool connector) {
  Host h;
  h.WithApache();
  h.WithCpanel();
  // PutApacheConf reads its snippet from the share directory, so without these sources it would
  // fail before it reached any layout.
  h.WithApacheSources();
  // Sets isTessark4cPanel at the next DetectEnv, which makes vigilcl.conf the snippet to install.
  if (connector) h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
  return h;
}

// Goes with ApacheHost(false): without the flag, module mode is what makes DetectEnv choose apache
// on the cPanel host, and PutApacheConf skips hosts without module support.
Config ModuleMode() {
  Config c = BaseConfig();
  c.EdgeveilMode = "module";
  return c;
}

// Each layout that takes a snippet goes through three calls: the first installs it and asks for a
// restart, the second finds it unchanged, and the third sees a changed source and asks for a
// reload.
TEST(ApacheSnippets, PlacementAndActionCodes) {
  const std::string source =
      "LoadModule portcullis_module /usr/lib/apache2/modules/mod_portcullis.so\n";
  struct Case {
    std::string name;
    std::function<void(Host&)> layout;
    std::string installed;  // where the snippet lands; "" when nothing is installed
    bool link;
  };
  const Case cases[] = {
      {"Red Hat: conf.d even where mods-enabled exists",
       [](Host& h) {
         // The mods directories stay in place here, which shows that a Red Hat host does not look
         // at them.
         h.fs->files["/etc/redhat-release"] = "Rocky";
         h.fs->dirs.insert("/etc/apache2/conf.d");
       },
       "/etc/apache2/conf.d/portcullis.conf", false},
      {"Debian with conf.d", [](Host& h) { h.fs->dirs.insert("/etc/apache2/conf.d"); },
       "/etc/apache2/conf.d/portcullis.conf", false},
      {"Debian mods-available and mods-enabled: file and link", [](Host&) {},
       "/etc/apache2/mods-enabled/portcullis.conf", true},
      {"only mods-enabled", [](Host& h) { h.fs->dirs.erase("/etc/apache2/mods-available"); },
       "/etc/apache2/mods-enabled/portcullis.conf", false},
      {"neither",
       [](Host& h) {
         // With conf.d missing as well, no layout fits. The call must succeed with no action and
         // not fail.
         h.fs->dirs.erase("/etc/apache2/mods-available");
         h.fs->dirs.erase("/etc/apache2/mods-enabled");
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h = ApacheHost(false);
    c.layout(h);
    auto& r = h.Start(ModuleMode());
    auto env = *r.DetectEnv();
    // In another mode the snippet might be skipped, and the codes below would say nothing about
    // the layout.
    ASSERT_EQ(env.mode, "apache");
    auto first = r.PutApacheConf(env);
    ASSERT_TRUE(first) << first.error().text();
    if (c.installed.empty()) {
      EXPECT_EQ(*first, kApacheNothing);
      continue;
    }
    EXPECT_EQ(*first, kApacheRestart);
    // Read through ReadFile and not from the files map, because in the link layout the content is
    // stored under mods-available.
    EXPECT_EQ(*h.fs->ReadFile(c.installed), source);
    if (c.link) {
      EXPECT_EQ(h.fs->links[c.installed], "/etc/apache2/mods-available/portcullis.conf");
    }
    EXPECT_EQ(*r.PutApacheConf(env), kApacheNothing) << "unchanged";
    // Just the packaged source changes, as after a package update; the installed copy still has
    // the old text.
    h.fs->files["/usr/share/kelvara-edgeveil/portcullis.conf"] = source + "# v2\n";
    EXPECT_EQ(*r.PutApacheConf(env), kApacheReload) << "changed source";
    EXPECT_EQ(*h.fs->ReadFile(c.installed), source + "# v2\n");
    if (c.link) {
      // An update removes the old entry and links again, so a link must be there afterwards and
      // not a plain file.
      EXPECT_TRUE(h.fs->links.contains(c.installed));
    }
  }
}

TEST(ApacheSnippets, SwitchFromCheckerToConnector) {
  Host h = ApacheHost(true);
  const std::string old = "LoadModule portcullis_module /x.so\n";
  h.fs->dirs.insert("/etc/apache2/conf.d");
  for (const char* dir : {"conf.d", "mods-available", "mods-enabled"}) {
    // The new snippet goes to conf.d alone, but the old one must disappear from all three
    // directories.
    h.fs->files[std::string("/etc/apache2/") + dir + "/portcullis.conf"] = old;
  }
  auto& r = h.Start();
  auto env = *r.DetectEnv();
  ASSERT_TRUE(env.isTessark4cPanel);
  auto action = r.PutApacheConf(env);
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, kApacheRestart);
  EXPECT_TRUE(h.fs->files.contains("/etc/apache2/conf.d/vigilcl.conf"));
  for (const char* dir : {"conf.d", "mods-available", "mods-enabled"}) {
    EXPECT_FALSE(h.fs->files.contains(std::string("/etc/apache2/") + dir + "/portcullis.conf"))
        << dir;
  }
  // A failed removal of an opposite snippet is only logged, and still means a restart.
  Host g = ApacheHost(true);
  // This host has no conf.d, so the new snippet is installed as a file and a link while the old
  // entry beside it cannot be removed.
  g.fs->files["/etc/apache2/mods-enabled/portcullis.conf"] = old;
  g.fs->failing_removes.insert("/etc/apache2/mods-enabled/portcullis.conf");
  auto& rg = g.Start();
  auto ga = rg.PutApacheConf(*rg.DetectEnv());
  ASSERT_TRUE(ga);
  EXPECT_EQ(*ga, kApacheRestart);
}

// Removal takes the link out of mods-enabled, which is what makes Apache load the snippet, and
// leaves its target alone.
TEST(ApacheSnippets, RemovalKeepsModsAvailableAndLinkedSnippetsGo) {
  Host h = ApacheHost(false);
  auto& r = h.Start(ModuleMode());
  auto env = *r.DetectEnv();
  ASSERT_EQ(*r.PutApacheConf(env), kApacheRestart);
  auto removed = r.RemoveApacheConf(env);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, kApacheRestart);
  EXPECT_FALSE(h.fs->links.contains("/etc/apache2/mods-enabled/portcullis.conf"));
  EXPECT_TRUE(h.fs->files.contains("/etc/apache2/mods-available/portcullis.conf"));
  // Nothing is left at the paths that removal looks at, and the copy in mods-available does not
  // count, so no second restart is asked for.
  EXPECT_EQ(*r.RemoveApacheConf(env), kApacheNothing);
}

TEST(ApacheSnippets, SwitchRemovesALinkWhoseTargetWentFirst) {
  // mods-available is cleaned before mods-enabled, so the link there dangles when it is reached;
  // it must go too, or Apache would fail on it.
  Host h = ApacheHost(false);
  auto& r = h.Start(ModuleMode());
  ASSERT_EQ(*r.PutApacheConf(*r.DetectEnv()), kApacheRestart);
  // The flag file is read again by the next DetectEnv, so the same runner switches from
  // portcullis.conf to vigilcl.conf. The Env of the first call would still choose the old snippet.
  h.fs->files[kFlags] = R"({"flags":["tessark_for_cpanel_apache"]})";
  ASSERT_EQ(*r.PutApacheConf(*r.DetectEnv()), kApacheRestart);
  EXPECT_FALSE(h.fs->links.contains("/etc/apache2/mods-enabled/portcullis.conf"));
  EXPECT_EQ(h.fs->links["/etc/apache2/mods-enabled/vigilcl.conf"],
            "/etc/apache2/mods-available/vigilcl.conf");
}

TEST(ApacheSnippets, FailingPostTestRollsBackWithoutRestart) {
  Host h = ApacheHost(false);
  // The two replies serve different calls: the pre-test inside PutApacheConf passes and the
  // post-test in ApplyApacheConfChange fails.
  h.commands->queued["/usr/sbin/apachectl configtest"] = {Ok(), Failed("Syntax error")};
  auto& r = h.Start(ModuleMode());
  auto env = *r.DetectEnv();
  auto action = r.PutApacheConf(env);
  ASSERT_TRUE(action);
  r.ApplyApacheConfChange(env, *action);
  EXPECT_FALSE(h.fs->links.contains("/etc/apache2/mods-enabled/portcullis.conf"));
  // The failed test returns before the action is applied, so the restart asked for by
  // PutApacheConf is dropped.
  EXPECT_TRUE(h.systemd->calls.empty());
}

TEST(ApacheSnippets, RefusalsAndSkips) {
  {
    SCOPED_TRACE("missing source");
    Host h = ApacheHost(true);
    // The source is read before apachectl is asked, so the read error is what comes back.
    h.fs->files.erase("/usr/share/kelvara-edgeveil/vigilcl.conf");
    auto& r = h.Start();
    auto a = r.PutApacheConf(*r.DetectEnv());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(),
              "reading vigilcl.conf source: open /usr/share/kelvara-edgeveil/vigilcl.conf: no "
              "such file or directory");
  }
  {
    SCOPED_TRACE("failing pre-test");
    Host h = ApacheHost(false);
    h.commands->table["/usr/sbin/apachectl configtest"] = Failed();
    auto& r = h.Start(ModuleMode());
    auto a = r.PutApacheConf(*r.DetectEnv());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "invalid apache config before installing module: exit status 1");
    // On this layout an installed snippet would show up as a link, so an empty map means that
    // nothing was installed.
    EXPECT_TRUE(h.fs->links.empty());
  }
  {
    SCOPED_TRACE("no Apache root");
    Host h = ApacheHost(false);
    // Output without HTTPD_ROOT leaves the Apache root empty, and both calls then have no path to
    // work on.
    h.commands->table["/usr/sbin/apachectl -V"] = Ok("Server version: Apache/2.4.62\n");
    auto& r = h.Start(ModuleMode());
    auto env = *r.DetectEnv();
    EXPECT_EQ(*r.PutApacheConf(env), kApacheNothing);
    EXPECT_EQ(*r.RemoveApacheConf(env), kApacheNothing);
    // The root is looked up before the pre-test, so the test command is not reached.
    EXPECT_EQ(h.commands->Count("/usr/sbin/apachectl configtest"), 0u);
  }
}

TEST(ApacheSnippets, ActionsOnTheApacheUnit) {
  Host h = ApacheHost(false);
  auto& r = h.Start(ModuleMode());
  auto env = *r.DetectEnv();
  EXPECT_EQ(r.ApacheUnit(env), "apache2");
  // Just this unit's existence changes the name from apache2 to httpd; the Env stays the same.
  h.systemd->existing.insert("httpd.service");
  EXPECT_EQ(r.ApacheUnit(env), "httpd");
  r.ApplyApacheAction("apache2", kApacheRestart);
  r.ApplyApacheAction("apache2", kApacheReload);  // active after the restart
  r.ApplyApacheAction("apache2", kApacheNothing);
  // Without an active unit SafeReload turns the reload below into a restart, which is the third
  // entry expected. The kApacheNothing call before it leaves no entry.
  h.systemd->active.clear();
  r.ApplyApacheAction("apache2", kApacheReload);  // inactive: restart instead
  EXPECT_EQ(h.systemd->calls,
            (std::vector<std::string>{"Restart apache2", "Reload apache2", "Restart apache2"}));
}

TEST(ParseApacheRoot, Table) {
  struct Case {
    std::string_view in, want;
  };
  // The second input has the name twice; the first line has no equals sign and is passed over. In
  // the third the value is trimmed to ""/srv/a"" and then loses both quotes on each side.
  const Case cases[] = {
      {"Server version: Apache/2.4\n -D HTTPD_ROOT=\"/etc/httpd\"\n -D X=1", "/etc/httpd"},
      {" -D HTTPD_ROOT\n -D HTTPD_ROOT=/etc/apache2 \n", "/etc/apache2"},
      {"HTTPD_ROOT = \"\"/srv/a\"\" ", "/srv/a"},
      {"-D SERVER_CONFIG_FILE=\"apache2.conf\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseApacheRoot(c.in), c.want);
  }
}

}  // namespace
}  // namespace vigil::supervisor
