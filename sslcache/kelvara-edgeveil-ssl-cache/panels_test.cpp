/*
 * Checks panel detection, the virtual host parser, certificate names, certificate discovery and
 * modification times against a temporary directory tree. Host ties together a file system rooted
 * there, canned command answers, a counter for generated names and a list of captured errors, and
 * hands them to the code as a PanelEnv. Tests set command answers before building a panel, because
 * the constructors probe at once, but may write files later, since the lookups read them on each
 * call. Parser tests need no host and compare the records from literal configuration text.
 */
#include <gtest/gtest.h>

#include <optional>

#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

namespace sslcache::app {
namespace {

using testing::CapturedLog;
using testing::Exits;
using testing::FakeCommands;
using testing::Succeeds;
using testing::TempRoot;

constexpr const char* kCPanel = "/usr/local/cpanel/cpanel";
constexpr const char* kPlesk = "/usr/sbin/plesk";
constexpr const char* kDaOptions = "/usr/local/directadmin/custombuild/options.conf";
constexpr const char* kIntegration = "/etc/sysconfig/kelvara/integration.conf";

// A host below a temporary root with its panel commands answered from a table.
struct Host {
  // Declared before fs because members are built in this order and fs needs the root's path.
  TempRoot root;
  std::unique_ptr<fsys::FileSystem> fs = fsys::NewOsFileSystem(root.path());
  FakeCommands commands;
  std::vector<std::string> captured;
  PanelEnv env;
  // Counts generated names, so a test can tell which draw produced a name. The format appends the
  // number to a fixed prefix, and single digits keep the usual length.
  int uuids = 0;

  // The environment points at this object's own members and its lambdas capture this, so a Host
  // must stay where it was built and outlive its panels.
  Host() {
    env.fs = fs.get();
    env.command = commands.Factory();
    env.new_uuid = [this] { return fmt::format("00000000-0000-4000-8000-00000000000{}", ++uuids); };
    env.capture_error = [this](const vigil::Error& e) { captured.push_back(e.text()); };
  }
};

// Each row sets up the answers of the two commands and the files on disk, then names the panel
// GetPanel should return. Rows without a value leave that source out altogether.
TEST(Detection, Table) {
  struct Case {
    const char* what;
    std::optional<CommandOutput> cpanel, plesk;
    std::optional<std::string> da_options;
    bool integration;
    std::string os_id;
    std::string want;  // "" for no panel
  };
  // The Plesk rows pin the odd cases: "not installed" in the error output of a failed command
  // still means Plesk is present, but the same words in capitals do not. The cPanel rows show that
  // a failing command falls through to the generic panel, and that output without a version counts
  // as no cPanel. The blank after "webserver=" shows that the option's value must match exactly.
  const Case cases[] = {
      {"nothing", {}, {}, {}, false, "", ""},
      {"cPanel", Succeeds("110.0 (build 5)\n"), {}, {}, false, "", "cPanel"},
      {"cPanel failing", Exits(1, ""), {}, {}, true, "", "Generic"},
      {"cPanel without version", Succeeds("none\n"), {}, {}, false, "", ""},
      {"cPanel over generic", Succeeds("64.0"), {}, {}, true, "", "cPanel"},
      {"Plesk nginx", {}, Succeeds("  Enabled\n"), {}, false, "", "Plesk (nginx)"},
      {"Plesk nginx off",
       {},
       Succeeds("disabled\n"),
       {},
       false,
       "centos",
       "Plesk (apache on centos/zq)"},
      {"Plesk not installed",
       {},
       Exits(1, "nginx is not installed\n"),
       {},
       false,
       "UbUntu",
       "Plesk (apache on debian/ubuntu)"},
      {"Plesk other case", {}, Exits(1, "Not Installed\n"), {}, false, "debian", ""},
      {"Plesk failing", {}, Exits(2, "broken\n"), {}, false, "", ""},
      {"DA apache", {}, {}, "webserver=apache\n", false, "", "DirectAdmin (apache)"},
      {"DA litespeed trimmed line",
       {},
       {},
       "x=1\n  webserver=litespeed  \n",
       false,
       "",
       "DirectAdmin (apache)"},
      {"DA nginx_apache", {}, {}, "webserver=nginx_apache\n", false, "", "DirectAdmin (apache)"},
      {"DA openlitespeed",
       {},
       {},
       "webserver=openlitespeed\n",
       false,
       "",
       "DirectAdmin (openlitespeed)"},
      {"DA nginx", {}, {}, "webserver=nginx\n", false, "", ""},
      {"DA blank after =", {}, {}, "webserver= apache\n", false, "", ""},
      {"DA no key", {}, {}, "php1_release=8.2\n", false, "", ""},
      {"generic only", {}, {}, {}, true, "", "Generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedLog log;
    // A fresh host per row, so files and recorded calls don't leak from one row into the next.
    Host h;
    if (c.cpanel) h.commands.Set(kCPanel, *c.cpanel);
    if (c.plesk) h.commands.Set(kPlesk, *c.plesk);
    if (c.da_options) h.root.Write(kDaOptions, *c.da_options);
    if (c.integration) h.root.Write(kIntegration, "");
    auto panel = GetPanel(h.env, c.os_id);
    // A null panel compares as the empty name used in the table.
    EXPECT_EQ(panel ? panel->Name() : "", c.want);
    // Every probe runs on every call.
    EXPECT_EQ(h.commands.calls(), (std::vector<std::string>{"/usr/local/cpanel/cpanel -V",
                                                            "/usr/sbin/plesk sbin nginxmng -s"}));
  }
}

// Covers the names given when nothing is found, and the polling intervals.
TEST(Detection, NamesIntervalsAndIntegrationDirectory) {
  Host h;
  EXPECT_EQ(NewPlesk(h.env, "")->Name(), "no Plesk");
  EXPECT_EQ(NewDirectAdmin(h.env)->Name(), "no DirectAdmin");
  // Written after the first probe; the new object built next sees it because each constructor
  // reads the options again.
  h.root.Write(kDaOptions, "webserver=apache\n");
  EXPECT_EQ(NewDirectAdmin(h.env)->GetInterval(), std::chrono::seconds(60));
  EXPECT_EQ(NewPlesk(h.env, "")->GetInterval(), std::chrono::seconds(30));
  // The path exists but is a directory, and the generic panel wants a file.
  h.root.MkDir(kIntegration);
  EXPECT_FALSE(NewGenericPanel(h.env)->IsInstalled());
}

// Two ways for the version probe to fail, with different reporting.
TEST(Detection, CPanelVersionErrors) {
  CapturedLog log;
  Host h;
  // The version pattern accepts ".5", but there are no digits ahead of the dot, so the number
  // parser is given an empty text.
  h.commands.Set(kCPanel, Succeeds(".5\n"));
  EXPECT_FALSE(NewCPanel(h.env)->IsInstalled());
  // The same text must reach both the log and the error callback, with the parser's function name
  // rewritten to strconv.Atoi.
  const std::string want =
      "unable to parse version from \".5\": strconv.Atoi: parsing \"\": invalid syntax";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{want});
  EXPECT_EQ(h.captured, std::vector<std::string>{want});

  log.Clear();
  // Nothing matches the version pattern here, so the failure takes the earlier, log-only path. The
  // quoted output shows its newline as a backslash and n.
  h.commands.Set(kCPanel, Succeeds("no digits\n"));
  EXPECT_FALSE(NewCPanel(h.env)->IsInstalled());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Unable to parse cPanel version from stdout \"no digits\\n\"."});
}

TEST(Detection, OsRelease) {
  {
    Host h;
    // One file for several rules: quotes and surrounding blanks are removed, a line without an
    // equals sign is ignored, and the split is at the first equals sign, so X becomes "a=b".
    h.root.Write("/etc/os-release", "NAME=\"Ubuntu\"\n  ID=\"ubuntu\"  \nno equals\nX=a=b\n");
    auto m = ReadOsRelease(*h.fs);
    EXPECT_EQ(m["ID"], "ubuntu");
    EXPECT_EQ(m["NAME"], "Ubuntu");
    EXPECT_EQ(m["X"], "a=b");
  }
  {
    Host h;
    // With no os-release file, the ID comes from the system-release text, in lower case.
    h.root.Write("/etc/system-release", "CentOS Linux release 7.9.2009 (Core)\n");
    EXPECT_EQ(ReadOsRelease(*h.fs)["ID"], "centos");
  }
  {
    Host h;
    // Neither file exists, which gives an empty map and not an error.
    EXPECT_TRUE(ReadOsRelease(*h.fs).empty());
  }
}

TEST(Detection, ReadBuildOption) {
  Host h;
  EXPECT_FALSE(ReadBuildOption(*h.fs, "/none", "webserver"));
  // The first line must not match, since its key merely starts with the wanted one. The second
  // does after trimming, is split at the first equals sign, and wins over the third.
  h.root.Write("/o.conf", "webserverx=1\n webserver=a=b \nwebserver=second\n");
  auto v = ReadBuildOption(*h.fs, "/o.conf", "webserver");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "a=b");
  // A key that isn't in the file gives no value, the same as a missing file.
  EXPECT_FALSE(ReadBuildOption(*h.fs, "/o.conf", "php"));
}

// A configuration text and the exact records expected from it, order included.
struct ParseCase {
  const char* what;
  std::string text;
  std::vector<CertPath> want;
};

// Runs every case through one set of patterns. A parse error ends this helper through ASSERT_TRUE,
// so the cases after it are not run.
void RunParseCases(const VhostPatterns& patterns, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseUserConfig(patterns, c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(VhostParser, PleskNginx) {
  RunParseCases(
      PleskNginxPatterns(),
      {
          {"simple",
           "server {\n  server_name shop.test;\n  ssl_certificate /c/shop.pem;\n}\n",
           {{"shop.test", {"/c/shop.pem"}}}},
          {"prefixes removed",
           "server {\nserver_name www.a.test;\nssl_certificate /a;\n}\n"
           "server {\nserver_name ipv4.b.test;\nssl_certificate /b;\n}\n"
           "server {\nserver_name ipv6.c.test;\nssl_certificate /c;\n}\n",
           {{"a.test", {"/a"}}, {"b.test", {"/b"}}, {"c.test", {"/c"}}}},
          {"two names give no domain",
           "server {\nserver_name a.test b.test;\nssl_certificate /a;\n}\n",
           {}},
          {"no certificate", "server {\nserver_name a.test;\n}\n", {}},
          {"last name wins, two certificates",
           "server {\nserver_name a.test;\nserver_name b.test;\nssl_certificate /1;\n"
           "ssl_certificate /2;\n}\n",
           {{"b.test", {"/1", "/2"}}}},
          {"nested block",
           "server {\nserver_name a.test;\nlocation / {\nssl_certificate /x;\n}\n"
           "ssl_certificate /y;\n}\n",
           {{"a.test", {"/x", "/y"}}}},
          // A location that opens and closes on one line only raises the depth, so the block
          // runs on into the next server, whose lines then count for the first.
          {"one-line location",
           "server {\nserver_name a.test;\nlocation / { return 404; }\nssl_certificate /a;\n}\n"
           "server {\nserver_name b.test;\nssl_certificate /b;\n}\n",
           {{"b.test", {"/a", "/b"}}}},
      });
}

// Quotes around a value are dropped and a blank inside them is kept. Directive names match in any
// case, trailing blanks are ignored, and the port 80 host is left out because it has no
// certificate.
TEST(VhostParser, PleskApache) {
  RunParseCases(PleskApachePatterns(),
                {
                    {"quoted path with a blank",
                     "<VirtualHost 1.2.3.4:443>\n  ServerName \"shop.test\"\n"
                     "  SSLCertificateFile \"/opt/my certs/shop.pem\"\n</VirtualHost>\n",
                     {{"shop.test", {"/opt/my certs/shop.pem"}}}},
                    {"case and trailing blanks",
                     "<VirtualHost *:443>\nservername a.test  \nsslcertificatefile /a.pem  \n"
                     "</VirtualHost>\n<VirtualHost *:80>\nServerName b.test\n</VirtualHost>\n",
                     {{"a.test", {"/a.pem"}}}},
                });
}

TEST(VhostParser, DirectAdmin) {
  RunParseCases(
      DirectAdminApachePatterns(),
      {
          {"alias with www wins",
           "<VirtualHost 1.2.3.4:443>\nServerName a.test\nServerAlias www.b.test c.test\n"
           "SSLCertificateFile /u/a.crt\nSSLCertificateKeyFile /u/a.key\n</VirtualHost>\n",
           {{"b.test", {"/u/a.crt", "/u/a.key"}}}},
          {"key and certificate on one line: key first",
           "<VirtualHost *:443>\nServerName a.test\n"
           "SSLCertificateFile /c SSLCertificateKeyFile /k\n</VirtualHost>\n",
           {{"a.test", {"/k", "/c"}}}},
      });
  // Here the certificate directives sit in a nested vhssl block and still count for the enclosing
  // virtual host.
  RunParseCases(OpenLiteSpeedPatterns(),
                {
                    {"openlitespeed",
                     "virtualHost a.test {\n  vhDomain a.test\n  vhssl {\n    keyFile /k\n"
                     "    certFile /c\n  }\n}\n",
                     {{"a.test", {"/k", "/c"}}}},
                });
}

// A 70000-character line fails the whole parse; it is not cut short or skipped. ParseFiles depends
// on this to log the file and move on.
TEST(VhostParser, LongLineFails) {
  auto got =
      ParseUserConfig(PleskNginxPatterns(), "server {\n" + std::string(70000, 'x') + "\n}\n");
  EXPECT_FALSE(got);
}

TEST(CommonName, Blocks) {
  auto cert = testing::MakeCert("panel.test");
  // The key comes first in the text, so the search has to pass over a PEM block that isn't a
  // certificate.
  auto name = CertCommonName(cert.key + cert.cert);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "panel.test");
  // A key alone is a failure, with the same message as text that has no PEM block at all.
  auto key_only = CertCommonName(cert.key);
  ASSERT_FALSE(key_only);
  EXPECT_EQ(key_only.error().text(), "error: No PEM data found");
  // A certificate without a common name succeeds with an empty string. PanelCertName treats this
  // like a failure when it picks a name, but logs no error for it.
  auto unnamed = CertCommonName(testing::MakeCert("").cert);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed, "");
  // The block has the right label, but its contents don't decode to a certificate.
  EXPECT_FALSE(CertCommonName("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(CPanel, PanelCertificateChoice) {
  CapturedLog log;
  Host h;
  h.commands.Set(kCPanel, Succeeds("110.0"));
  // Built once and used throughout, which shows that the directory is listed again on each call.
  auto panel = NewCPanel(h.env);
  EXPECT_FALSE(panel->GetPanelCertPath());  // no directory
  auto cert = testing::MakeCert("host.test");
  // Given the same time as a.pem below, so the choice depends on the tie rule.
  h.root.Write("/var/cpanel/ssl/cpanel/b.pem", cert.key + cert.cert, 1000);
  h.root.Write("/var/cpanel/ssl/cpanel/a.pem", "junk", 1000);
  // The newest file of the three, but its name doesn't end in "pem", so it must be ignored.
  h.root.Write("/var/cpanel/ssl/cpanel/cpanel.pem.bak", "", 5000);
  auto got = panel->GetPanelCertPath();
  ASSERT_TRUE(got);
  // a.pem wins the tie; it has no certificate, so it gets a generated name.
  EXPECT_EQ(*got, (CertPath{"cpanel-00000000-0000-4000-8000-000000000001",
                            {"/var/cpanel/ssl/cpanel/a.pem"}}));
  // The failed name lookup and the replacement name are logged separately, in that order.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "failed to get panel's certificate common name: error: No PEM data found",
                "using cpanel-00000000-0000-4000-8000-000000000001 as panel's common name"}));
  // Newer than the other two, and accepted without a dot before "pem". Its certificate has a
  // common name, so no name is generated this time.
  h.root.Write("/var/cpanel/ssl/cpanel/xpem", cert.key + cert.cert, 2000);
  got = panel->GetPanelCertPath();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CertPath{"host.test", {"/var/cpanel/ssl/cpanel/xpem"}}));
}

TEST(CPanel, UserFiles) {
  const std::string user_dir = "/var/cpanel/userdata/bob/";
  // The same files serve both layouts. a is complete; b has its flag as a string and no CA file; c
  // and d have flags that can't be decoded; e is switched off; f has no name; g lacks a key.
  // other.txt doesn't match the file pattern.
  auto write_users = [&](Host& h) {
    h.root.Write(user_dir + "a.test_SSL.cache",
                 R"({"servername":"a.test","ssl":1,"sslcertificatekeyfile":"/k/a",)"
                 R"("sslcertificatefile":"/c/a","sslcacertificatefile":"/ca/a"})");
    h.root.Write(user_dir + "b.test_SSL.cache",
                 R"({"servername":"b.test","ssl":"1","sslcertificatekeyfile":"/k/b",)"
                 R"("sslcertificatefile":"/c/b"})");
    h.root.Write(user_dir + "c.test_SSL.cache", R"({"servername":"c.test","ssl":true})");
    h.root.Write(user_dir + "d.test_SSL.cache", R"({"servername":"d.test","ssl":null})");
    h.root.Write(user_dir + "e.test_SSL.cache", R"({"servername":"e.test","ssl":0})");
    h.root.Write(user_dir + "f.test_SSL.cache", R"({"servername":"","ssl":1})");
    h.root.Write(user_dir + "g.test_SSL.cache",
                 R"({"servername":"g.test","ssl":1,"sslcertificatefile":"/c/g"})");
    h.root.Write(user_dir + "other.txt", "{}");
  };
  {
    CapturedLog log;
    Host h;
    write_users(h);
    // Major version 110 is above 66, so the newer layout with one combined file applies.
    h.commands.Set(kCPanel, Succeeds("110.0.5"));
    auto got = NewCPanel(h.env)->GetUserCertsPath();
    ASSERT_TRUE(got);
    // g is listed although it has no key file, because this layout needs nothing but the name.
    EXPECT_EQ(*got, (std::vector<CertPath>{
                        {"a.test", {"/var/cpanel/ssl/apache_tls/a.test/combined"}},
                        {"b.test", {"/var/cpanel/ssl/apache_tls/b.test/combined"}},
                        {"g.test", {"/var/cpanel/ssl/apache_tls/g.test/combined"}},
                    }));
    auto lines = log.Lines();
    // Just the two undecodable flags are logged. The entries for e and f are dropped without a
    // word.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("failed to unmarshal file " + user_dir + "c.test_SSL.cache: "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("failed to unmarshal file " + user_dir + "d.test_SSL.cache: "))
        << lines[1];
  }
  {
    CapturedLog log;
    Host h;
    write_users(h);
    // The highest version that still counts as old. Now the paths come from the user files: g
    // drops out for want of a key, and b has two paths because its CA file is absent.
    h.commands.Set(kCPanel, Succeeds("66.0"));
    auto got = NewCPanel(h.env)->GetUserCertsPath();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<CertPath>{
                        {"a.test", {"/k/a", "/c/a", "/ca/a"}},
                        {"b.test", {"/k/b", "/c/b"}},
                    }));
  }
}

TEST(CPanel, LastModified) {
  Host h;
  h.commands.Set(kCPanel, Succeeds("110"));
  auto panel = NewCPanel(h.env);
  // Neither the index nor a panel certificate exists yet. That is a zero time, not an error.
  auto t = panel->LastModified();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsZero());
  h.root.Write("/var/cpanel/ssl/apache_tls/.index.sqlite", "", 1000, 5);
  h.root.Write("/var/cpanel/ssl/installed/ssl.db.cache", "", 9000);  // the old versions' index
  t = panel->LastModified();
  ASSERT_TRUE(t);
  // The later time of 9000 on the other index has no effect, since version 110 doesn't watch that
  // file.
  EXPECT_EQ(*t, (fsys::Time{1000, 5}));
  auto cert = testing::MakeCert("host.test");
  // Same second as the index but a later fraction, 6 against 5, so the panel's certificate decides
  // the result.
  h.root.Write("/var/cpanel/ssl/cpanel/cpanel.pem", cert.key + cert.cert, 1000, 6);
  t = panel->LastModified();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (fsys::Time{1000, 6}));
}

TEST(Plesk, Discovery) {
  CapturedLog log;
  Host h;
  h.commands.Set(kPlesk, Succeeds("enabled"));
  const std::string dir = "/etc/nginx/plesk.conf.d/";
  // b is written before a, yet a is expected first: the results follow the sorted listing, not the
  // order of creation.
  h.root.Write(dir + "vhosts/b.conf", "server {\nserver_name b.test;\nssl_certificate /b;\n}\n");
  h.root.Write(dir + "vhosts/a.conf", "server {\nserver_name a.test;\nssl_certificate /a;\n}\n");
  h.root.Write(dir + "vhosts/skip.txt", "server {\nserver_name x.test;\nssl_certificate /x;\n}\n");
  // Matches *.conf but has a line too long to parse. It must cost one log line and leave the other
  // files' records intact.
  h.root.Write(dir + "vhosts/long.conf", "server {\n" + std::string(70000, ' ') + "\n}\n");
  h.root.Write(dir + "ip_default/d.conf",
               "server {\nserver_name d.test;\nssl_certificate /d;\n}\n");
  h.root.Write(dir + "server.conf", "server {\nserver_name s.test;\nssl_certificate /s;\n}\n");
  // The id would select the Debian Apache layout, but the enabled nginx answer takes precedence.
  auto panel = NewPlesk(h.env, "debian");
  ASSERT_EQ(panel->Name(), "Plesk (nginx)");
  auto got = panel->GetUserCertsPath();
  ASSERT_TRUE(got);
  // Virtual hosts first, then ip_default, then server.conf. x.test is missing because its file
  // ends in .txt.
  EXPECT_EQ(*got,
            (std::vector<CertPath>{
                {"a.test", {"/a"}}, {"b.test", {"/b"}}, {"d.test", {"/d"}}, {"s.test", {"/s"}}}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("failed to parse file " + dir + "vhosts/long.conf: "))
      << lines[0];

  // The panel's certificate file doesn't exist yet, which is an error and not a generated name.
  EXPECT_FALSE(panel->GetPanelCertPath());
  auto cert = testing::MakeCert("");
  h.root.Write("/usr/local/psa/admin/conf/httpsd.pem", cert.key + cert.cert, 3000);
  auto own = panel->GetPanelCertPath();
  ASSERT_TRUE(own);
  // The certificate has no common name, so this is the first name drawn from the host's counter.
  EXPECT_EQ(own->domain, "plesk-00000000-0000-4000-8000-000000000001");
  // Drawn anew on every call.
  EXPECT_EQ(panel->GetPanelCertPath()->domain, "plesk-00000000-0000-4000-8000-000000000002");

  // Set after the files are written, because creating files in a directory changes its
  // modification time.
  h.root.Touch(dir + "vhosts", 2000);
  h.root.Touch(dir + "ip_default", 2500);
  auto t = panel->LastModified();
  ASSERT_TRUE(t);
  // The latest of 2000 and 2500 for the directories and 3000 for the panel's certificate.
  EXPECT_EQ(*t, (fsys::Time{3000, 0}));
}

TEST(DirectAdmin, PanelCertificateAndDiscovery) {
  CapturedLog log;
  Host h;
  h.root.Write(kDaOptions, "webserver=apache\n");
  auto panel = NewDirectAdmin(h.env);
  // There is no directadmin.conf yet, so reading it fails.
  EXPECT_FALSE(panel->GetPanelCertPath());
  const char* conf = "/usr/local/directadmin/conf/directadmin.conf";
  // SSL is on and a certificate is named, but without a key that isn't enough.
  h.root.Write(conf, "ssl=1\ncacert=/c.pem\n");
  auto own = panel->GetPanelCertPath();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "not enough data");
  auto cert = testing::MakeCert("da.test");
  h.root.Write("/c.pem", cert.cert, 4000);
  // The later ssl=0 doesn't undo ssl=1, and the commented-out key line is skipped, so the key is
  // /k.pem.
  h.root.Write(conf, "ssl=1\nssl=0\ncacert=/c.pem\n#cakey=/ignored\ncakey=/k.pem\n");
  own = panel->GetPanelCertPath();
  ASSERT_TRUE(own) << own.error().text();
  // Key, then certificate, then the place of the root, which is empty because none is configured.
  EXPECT_EQ(*own, (CertPath{"da.test", {"/k.pem", "/c.pem", ""}}));
  // All the paths are present, so the refusal comes from ssl=0 alone.
  h.root.Write(conf, "ssl=0\ncacert=/c.pem\ncakey=/k.pem\ncarootcert=/r.pem\n");
  EXPECT_FALSE(panel->GetPanelCertPath());

  h.root.Write(conf, "ssl=1\ncacert=/c.pem\ncakey=/k.pem\ncarootcert=/r.pem\n");
  const std::string users = "/usr/local/directadmin/data/users/";
  // Written before amy's file, but the listing puts amy first in the results.
  h.root.Write(users + "bob/httpd.conf",
               "<VirtualHost *:443>\nServerName bob.test\nSSLCertificateKeyFile /bk\n"
               "SSLCertificateFile /bc\n</VirtualHost>\n",
               5000);
  // No key line: a record from the parser needs a certificate path but not a key.
  h.root.Write(users + "amy/httpd.conf",
               "<VirtualHost *:443>\nServerName amy.test\nSSLCertificateFile /ac\n</VirtualHost>\n",
               3000);
  auto got = panel->GetUserCertsPath();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<CertPath>{{"amy.test", {"/ac"}}, {"bob.test", {"/bk", "/bc"}}}));
  auto t = panel->LastModified();
  ASSERT_TRUE(t);
  // The latest of bob's 5000, amy's 3000 and the 4000 of /c.pem. The key and root named in the
  // configuration don't exist and are passed over.
  EXPECT_EQ(*t, (fsys::Time{5000, 0}));
}

// An installed generic panel answers all three lookups successfully with empty values, so callers
// need no special case for it.
TEST(Generic, NothingOfItsOwn) {
  Host h;
  h.root.Write(kIntegration, "");
  auto panel = NewGenericPanel(h.env);
  ASSERT_TRUE(panel->IsInstalled());
  EXPECT_EQ(*panel->GetPanelCertPath(), CertPath{});
  EXPECT_TRUE(panel->GetUserCertsPath()->empty());
  EXPECT_TRUE(panel->LastModified()->IsZero());
}

TEST(MTimes, MaxModified) {
  Host h;
  h.root.Write("/a", "", 100, 5);
  h.root.Write("/b", "", 100, 7);
  h.root.Write("/c", "", 50);
  // /a and /b share the second 100, so the fraction decides, 7 over 5. The missing file in the
  // middle neither fails the call nor stops the search.
  EXPECT_EQ(MaxModified(*h.fs, {"/a", "/missing", "/b", "/c"}), (fsys::Time{100, 7}));
  EXPECT_TRUE(MaxModified(*h.fs, {"/missing"}).IsZero());
  // A single lookup does report the missing file, unlike MaxModified, which skips it.
  EXPECT_FALSE(GetMTime(*h.fs, "/missing"));
}

}  // namespace
}  // namespace sslcache::app
