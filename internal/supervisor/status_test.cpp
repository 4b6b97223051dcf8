/*
 * Checks the status report, the module-loading switch and the small parsers behind them. Most
 * tests fill a fake Host with in-memory files, service manager tables and canned command output,
 * call Start to get a runner, and compare what it reports. The host must be filled before Start in
 * these set-ups, while the switch test also changes files afterwards. The parser and option-file
 * tests call the functions directly and need no host.
 */
#include <gtest/gtest.h>

#include "internal/supervisor/runner.h"
#include "internal/supervisor/testing/fakes.h"

namespace vigil::supervisor {
namespace {

using namespace fakes;

constexpr char kModuleConf[] = "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf";
constexpr char kCheckerConf[] = "/etc/nginx/conf.d/kelvara-port-cullis.conf";
constexpr char kPortcullisSo[] =
    "/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.24.0.so";

// A proxyswap host whose nginx (main process 4242) runs with or without the module mapped.
Host NginxHost(bool mapped) {
  Host h;
  h.WithNginx();
  h.fs->files[kState] = "on";
  // Parser and map check must agree on this path: the same constant is written into the snippet
  // and, when mapped, into the process map.
  h.fs->files[kModuleConf] = std::string("load_module ") + kPortcullisSo + ";";
  h.fs->files[kCheckerConf] = "portcullis unix:/var/run/kelvara/libiplists-daemon.sock;";
  h.systemd->existing.insert("nginx.service");
  h.systemd->active.insert("nginx");
  h.systemd->pids["nginx"] = 4242;
  // The directory name has to match the process ID set above. The libc line is present in both
  // variants, so the unmapped host has a readable map that lacks the module, which is a different
  // case from a missing file.
  h.fs->files["/proc/4242/maps"] =
      "7f00-7f01 r-xp 00000000 fd:01 12 /usr/lib/x86_64-linux-gnu/libc.so.6\n" +
      (mapped ? std::string("7f02-7f03 r-xp 00000000 fd:01 13 ") + kPortcullisSo + "\n" : "");
  return h;
}

TEST(Status, NginxModuleLoadedFromTheMainProcessMap) {
  Host h = NginxHost(true);
  auto st = h.Start().GetStatus();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->module.loaded);
  EXPECT_EQ(st->module.module_path, kPortcullisSo);
  // The order follows the collector: the snippet that loads the module first, then the checker
  // snippet.
  EXPECT_EQ(st->module.configs, (std::vector<std::string>{kModuleConf, kCheckerConf}));
  EXPECT_EQ(st->platform.active_engine, "zq-tessark");
  ASSERT_TRUE(st->units.contains("nginx"));
  EXPECT_TRUE(st->units["nginx"].active);
  EXPECT_TRUE(st->units["nginx"].expected);
  // On this host nginx itself is the expected server, so the proxy unit is listed but not
  // expected.
  EXPECT_FALSE(st->units["kelvara-edgeveil"].expected);

  // The snippets are still in place here, so the changed result can only come from the process
  // map.
  Host unmapped = NginxHost(false);
  auto su = unmapped.Start().GetStatus();
  EXPECT_FALSE(su->module.loaded);
  EXPECT_EQ(su->platform.active_engine, "modsec");

  // The map file still names the module, but without a process ID it is not consulted.
  Host no_pid = NginxHost(true);
  no_pid.systemd->pids.clear();
  EXPECT_FALSE(no_pid.Start().GetStatus()->module.loaded);
}

TEST(Status, WithoutServiceManagerOnlyTheProxyUnits) {
  Host h = NginxHost(true);
  // Emptying all three tables imitates a host where no unit is known; the snippets and the map
  // file stay on disk.
  h.systemd->existing.clear();
  h.systemd->active.clear();
  h.systemd->pids.clear();
  auto st = h.Start().GetStatus();
  ASSERT_TRUE(st);
  std::vector<std::string> names;
  for (const auto& [name, u] : st->units) {
    names.push_back(name);
    EXPECT_FALSE(u.active);
  }
  // The units are kept in a std::map, so the names arrive sorted and can be compared with a fixed
  // list. The nginx entry is absent because the service manager does not know the unit.
  EXPECT_EQ(names, (std::vector<std::string>{"kelvara-edgeveil", "kelvara-edgeveil-ssl-cache"}));
  EXPECT_FALSE(st->module.loaded);
}

TEST(Status, StandaloneHasNoModule) {
  Host h;
  // A valid nginx snippet is planted on purpose: with no web server mode in effect it must be
  // neither listed nor parsed.
  h.fs->files[kModuleConf] = "load_module /x.so;";
  auto st = h.Start().GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->platform.modularity_mode, "standalone");
  EXPECT_FALSE(st->module.loaded);
  EXPECT_EQ(st->module.module_path, "");
  EXPECT_TRUE(st->module.configs.empty());
  EXPECT_EQ(st->platform.active_engine, "modsec");
  // In contrast with the nginx host, the proxy is expected in this mode.
  EXPECT_TRUE(st->units["kelvara-edgeveil"].expected);
}

TEST(Status, ApacheSnippetsBothListedPathFromPortcullis) {
  Host h;
  h.WithApache();
  h.WithCpanel();
  // This snippet is valid as well, so the path check below proves that portcullis takes priority
  // and not merely that one path was found.
  h.fs->files["/etc/apache2/conf.d/vigilcl.conf"] = "LoadModule vigilcl_module /m/mod_vigilcl.so\n";
  // Three lines test the parser inside the full report: a comment, a directive without a path, and
  // an indented complete one. Only the last gives a path.
  h.fs->files["/etc/apache2/conf.d/portcullis.conf"] =
      "# access checker\nLoadModule portcullis_module\n  LoadModule portcullis_module "
      "/m/mod_portcullis.so\n";
  // The existence table uses the full unit name, the process table the bare one, matching how the
  // runner queries each.
  h.systemd->existing.insert("apache2.service");
  h.systemd->pids["apache2"] = 77;
  h.fs->files["/proc/77/maps"] = "0-1 r-xp 0 0:0 1 /m/mod_portcullis.so\n";
  Config cfg = BaseConfig();
  cfg.EdgeveilMode = "module";
  auto st = h.Start(cfg).GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->platform.modularity_mode, "apache");
  EXPECT_EQ(st->module.configs, (std::vector<std::string>{"/etc/apache2/conf.d/portcullis.conf",
                                                          "/etc/apache2/conf.d/vigilcl.conf"}));
  EXPECT_EQ(st->module.module_path, "/m/mod_portcullis.so");
  EXPECT_TRUE(st->module.loaded);
  EXPECT_TRUE(st->units.contains("apache2"));
  EXPECT_TRUE(st->units["apache2"].expected);
  // The module is loaded and snippets are listed, so of the three conditions for the other engine
  // only the mode is left to fail.
  EXPECT_EQ(st->platform.active_engine, "modsec") << "module mode is not the rule engine";
}

TEST(SnippetParsers, Table) {
  EXPECT_EQ(ParseNginxLoadModule("load_module /a/b.so;"), "/a/b.so");
  EXPECT_EQ(ParseNginxLoadModule("  load_module /a/b.so \n"), "/a/b.so");
  // Blanks after the keyword and before the semicolon must both disappear from the path.
  EXPECT_EQ(ParseNginxLoadModule("load_module  /a/b.so ;"), "/a/b.so");
  EXPECT_EQ(ParseNginxLoadModule("include /a/b.so;"), "");
  // Without a blank after it the keyword does not match the prefix, so the result is empty.
  EXPECT_EQ(ParseNginxLoadModule("load_module"), "");
  // The two-word first line is passed over; in the second a tab separates name and path, and the
  // extra word is dropped.
  EXPECT_EQ(ParseApacheLoadModule("LoadModule x\nLoadModule a_module\t/m/a.so extra\n"), "/m/a.so");
  // The carriage return of a Windows line ending must not become part of the path.
  EXPECT_EQ(ParseApacheLoadModule("  LoadModule a /m/a.so\r\n"), "/m/a.so");
  // A commented-out directive does not begin with the keyword, and a different directive is not
  // accepted in its place.
  EXPECT_EQ(ParseApacheLoadModule("#LoadModule a /m/a.so\nLoadFile /x\n"), "");
}

TEST(SSLCacheUnit, ExpectedPerPanel) {
  struct Case {
    std::string name;
    std::function<void(Host&)> setup;
    bool want;
  };
  // Each row sets up at most one panel, so a true result can be traced to that panel's check
  // alone.
  const Case cases[] = {
      {"no panel", [](Host&) {}, false},
      {"cPanel 110.0 with a build number",
       [](Host& h) { h.commands->table["/usr/local/cpanel/cpanel -V"] = Ok("110.0 (build 17)\n"); },
       true},
      {"cPanel version output starting with a dot",
       [](Host& h) { h.commands->table["/usr/local/cpanel/cpanel -V"] = Ok(".5 (build 1)"); },
       false},
      {"cPanel version command failing",
       [](Host& h) { h.commands->table["/usr/local/cpanel/cpanel -V"] = Failed("110.0"); }, false},
      {"Plesk: nginx manager answers",
       [](Host& h) { h.commands->table["/usr/sbin/plesk sbin nginxmng -s"] = Ok("Enabled"); },
       true},
      {"Plesk: nginx manager fails saying nginx is not installed",
       [](Host& h) {
         // The mixed case matters: the runner searches for lower-case text, so this row fails if
         // the output is not lowered first.
         h.commands->table["/usr/sbin/plesk sbin nginxmng -s"] = Failed("Nginx is Not Installed");
       },
       true},
      {"Plesk: nginx manager fails otherwise",
       [](Host& h) { h.commands->table["/usr/sbin/plesk sbin nginxmng -s"] = Failed("boom"); },
       false},
      {"DirectAdmin with nginx",
       [](Host& h) {
         // The key is on the second line, so the scan has to pass the first; the value is found
         // and then rejected, because plain nginx is not in the accepted list.
         h.fs->files["/usr/local/directadmin/custombuild/options.conf"] =
             "php1=8.1\nwebserver=nginx\n";
       },
       false},
      {"DirectAdmin with openlitespeed",
       [](Host& h) {
         h.fs->files["/usr/local/directadmin/custombuild/options.conf"] =
             "webserver=openlitespeed\n";
       },
       true},
      {"DirectAdmin value with blanks: trimmed here (the certificate builder keeps them)",
       [](Host& h) {
         // The outer blanks go when the line is trimmed and the one after "=" when the value is,
         // leaving "apache".
         h.fs->files["/usr/local/directadmin/custombuild/options.conf"] = "  webserver= apache \n";
       },
       true},
      {"DirectAdmin key in another case",
       [](Host& h) {
         h.fs->files["/usr/local/directadmin/custombuild/options.conf"] = "WEBSERVER=apache\n";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each row keeps files and command results of one panel from leaking into the
    // next.
    Host h;
    c.setup(h);
    EXPECT_EQ(h.Start().SSLCacheUnitShouldRun(), c.want);
  }
}

TEST(SSLCacheUnit, ExpectedOnlyWithTheProxy) {
  Host h;
  h.commands->table["/usr/local/cpanel/cpanel -V"] = Ok("110.0 (build 17)");
  auto st = h.Start().GetStatus();
  EXPECT_TRUE(st->units["kelvara-edgeveil-ssl-cache"].expected);
  // The panel output is the same for both hosts; only the enabled flag differs, so the second
  // result shows that the proxy condition overrides the panel check.
  Config off = BaseConfig();
  off.EdgeveilEnabled = false;
  Host g;
  g.commands->table["/usr/local/cpanel/cpanel -V"] = Ok("110.0 (build 17)");
  EXPECT_FALSE(g.Start(off).GetStatus()->units["kelvara-edgeveil-ssl-cache"].expected);
}

TEST(ReadBuildOption, Errors) {
  MemFS fs;
  // The wanted key comes after a 70000-character line. The scan must stop there with its own error
  // instead of claiming that the key does not exist.
  fs.files["/o"] = "a=1\n" + std::string(70000, 'x') + "\nwebserver=nginx\n";
  auto long_line = ReadBuildOption(fs, "/o", "webserver");
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().text(), "bufio.Scanner: token too long");
  fs.files["/o"] = "a=1\n";
  EXPECT_EQ(ReadBuildOption(fs, "/o", "webserver").error().text(), "key \"webserver\" not found");
  // A file that cannot be read is an error too, not an empty value.
  EXPECT_FALSE(ReadBuildOption(fs, "/missing", "webserver"));
}

TEST(ModuleLoading, StatusRows) {
  struct Case {
    bool enabled, mapped;
    std::string text, error;
  };
  const Case cases[] = {
      {true, true, "OK: Module loading is enabled and module is loaded.", ""},
      {true, false, "", "Module loading is enabled, but module is not loaded."},
      {false, false, "OK: Module loading is disabled and module is not loaded.", ""},
      {false, true, "", "Module loading is disabled, but module is loaded."},
  };
  for (const auto& c : cases) {
    // One of the two strings is empty in each row, so joining them names the row by its expected
    // message.
    SCOPED_TRACE(c.text + c.error);
    Host h = NginxHost(c.mapped);
    // Enabled rows write no file, which also shows that a missing switch file means enabled.
    if (!c.enabled) h.fs->files[kModuleLoading] = "disable\n";
    auto r = h.Start().ModuleLoadingStatus();
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // A bare host is in standalone mode, where the command is refused before any module check.
  Host standalone;
  auto r = standalone.Start().ModuleLoadingStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Command not applicable in standalone mode.");
}

TEST(ModuleLoading, SetWritesTheSwitch) {
  Host h;
  // Makes the fake file system insist on existing directories, so the last part of the test can
  // provoke a failed write.
  h.fs->strict_dirs = true;
  h.fs->dirs.insert("/test");
  auto& r = h.Start();
  ASSERT_TRUE(r.ModuleLoadingSet("disable"));
  EXPECT_EQ(h.fs->files[kModuleLoading], "disable\n");
  // The fake records path, content and mode in decimal: 0644 is 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(h.fs->writes.back(), std::string(kModuleLoading) + "=disable\n@420");
  // The same runner sees the new value without a restart, so the switch is not fixed at start-up.
  EXPECT_FALSE(r.IsModuleLoadingEnabled());
  ASSERT_TRUE(r.ModuleLoadingSet("enable"));
  EXPECT_TRUE(r.IsModuleLoadingEnabled());

  // With the directory gone the write has to fail, and the error must reach the caller with the
  // path in it.
  h.fs->dirs.erase("/test");
  h.fs->files.erase(kModuleLoading);
  auto st = r.ModuleLoadingSet("disable");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            std::string("open ") + kModuleLoading + ": no such file or directory");
}

}  // namespace
}  // namespace vigil::supervisor
