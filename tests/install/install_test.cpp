// Installs the built tree into a staging directory (DESTDIR) and checks that the daemon would
// find its files there: the paths come from the daemon's own defaults, not from the install rules.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "internal/appconfig/appconfig.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/runner.h"
#include "sslcache/cli/cli.h"
#include "sslcache/sslcache/sslcache.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vigil-install-XXXXXX";
    stage_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(stage_); }

  int Install() {
    const std::string cmd =
        fmt::format("DESTDIR={} {} --install {} --prefix /usr > {}/install.log 2>&1",
                    stage_.string(), VIGIL_CMAKE_COMMAND, VIGIL_BINARY_DIR_PATH, stage_.string());
    return std::system(cmd.c_str());
  }
  fs::path Staged(const std::string& path) const { return stage_.string() + path; }

  fs::path stage_;
};

// The files of a colon-separated list of built files (empty entries: not built here).
std::vector<fs::path> Files(std::string_view list) {
  std::vector<fs::path> files;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) files.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool Executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST_F(InstallTest, PutsEverythingWhereTheDaemonLooks) {
  ASSERT_EQ(Install(), 0) << Read(stage_ / "install.log");
  const auto defaults = vigil::appconfig::LoadConfig("/nonexistent/vigild.conf");
  ASSERT_TRUE(defaults.has_value());

  // Programs, the control front end under the name its help shows.
  EXPECT_TRUE(Executable(Staged("/usr/sbin/kelvara-vigild")));
  EXPECT_TRUE(Executable(Staged("/usr/sbin/kelvara-qxctl")));
  EXPECT_TRUE(Executable(Staged("/usr/bin/vigilc")));
  EXPECT_TRUE(Executable(Staged("/usr/bin/vigilcl")));

  // The default rule set as the main rule file, the drop-in and YAML directories.
  EXPECT_EQ(Read(Staged(defaults->ModsecurityRulesPath)),
            Read(fs::path(VIGIL_SOURCE_DIR_PATH) / "rules/default/modsecurity.conf"));
  EXPECT_TRUE(fs::is_directory(Staged(std::string(vigil::paths::kRuleSetDir))));
  EXPECT_TRUE(fs::is_directory(Staged(defaults->YamlRulesPath)));
  if (fs::is_directory(fs::path(VIGIL_SOURCE_DIR_PATH) / "static")) {
    EXPECT_TRUE(fs::is_directory(Staged(defaults->StaticAssetsPath)));
    EXPECT_FALSE(fs::is_empty(Staged(defaults->StaticAssetsPath)));
  }

  // The nginx modules (connector, access checker) where the supervisor looks for them.
  for (const fs::path& module : Files(VIGIL_NGINX_MODULE_FILES)) {
    const fs::path staged = Staged(vigil::supervisor::PlatformSettings{}.ourModulesDir + "/" +
                                   module.filename().string());
    EXPECT_TRUE(fs::is_regular_file(staged)) << staged;
  }

  // A notify-type unit that starts the installed daemon on its default configuration.
  const std::string unit = Read(Staged("/lib/systemd/system/kelvara-vigild.service"));
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=/usr/sbin/kelvara-vigild\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecReload=/usr/sbin/kelvara-qxctl reload\n"), std::string::npos);
  EXPECT_NE(unit.find("\nLimitNOFILE="), std::string::npos);
  EXPECT_NE(unit.find("\nTasksMax="), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);

  // The certificate cache builder, its command-line name, its unit and the directories of its
  // files (it writes them but never makes them).
  EXPECT_TRUE(Executable(Staged("/usr/sbin/kelvara-edgeveil-ssl-cache")));
  EXPECT_EQ(fs::read_symlink(Staged("/usr/sbin/kvz-ssl-cache")), "kelvara-edgeveil-ssl-cache");
  const std::string cache_unit =
      Read(Staged(fmt::format("/lib/systemd/system/{}.service", sslcache::cli::kServiceUnit)));
  EXPECT_TRUE(Has(cache_unit, "\nExecStart=/usr/sbin/kelvara-edgeveil-ssl-cache\n")) << cache_unit;
  EXPECT_TRUE(Has(cache_unit, "\nWantedBy=multi-user.target\n")) << cache_unit;
  for (const char* file :
       {sslcache::kCachePath, sslcache::kManuallyAddedPath, sslcache::cli::kDestinationsPath}) {
    EXPECT_TRUE(fs::is_directory(Staged(fs::path(file).parent_path()))) << file;
  }

  // A reinstall never overwrites the operator's rule file.
  std::ofstream(Staged(defaults->ModsecurityRulesPath)) << "# edited by the operator\n";
  ASSERT_EQ(Install(), 0) << Read(stage_ / "install.log");
  EXPECT_EQ(Read(Staged(defaults->ModsecurityRulesPath)), "# edited by the operator\n");
}

// The Apache modules where Apache keeps its modules, and the snippet sources the supervisor
// copies: each loads its installed module, names the daemon's WAF socket and passes Apache's
// configuration test.
TEST_F(InstallTest, ApacheModulesAndTheirSnippets) {
  const std::vector<fs::path> built = Files(VIGIL_APACHE_MODULE_FILES);
  if (built.empty()) GTEST_SKIP() << "the Apache modules are not built here (no apxs)";
  ASSERT_EQ(Install(), 0) << Read(stage_ / "install.log");
  const auto defaults = vigil::appconfig::LoadConfig("/nonexistent/vigild.conf");
  ASSERT_TRUE(defaults.has_value());
  const bool have_apache = fs::exists(VIGIL_APACHE_BINARY_PATH);

  for (const fs::path& so : built) {
    const std::string installed = fs::path(VIGIL_APACHE_LIBEXECDIR) / so.filename();
    EXPECT_TRUE(fs::is_regular_file(Staged(installed))) << installed;
    const std::string name =
        so.stem().string() == "mod_vigilcl" ? "vigilcl.conf" : "portcullis.conf";
    const std::string snippet =
        Read(Staged(vigil::supervisor::PlatformSettings{}.edgeveilShareDir + "/" + name));
    SCOPED_TRACE(name + ":\n" + snippet);
    EXPECT_EQ(vigil::supervisor::ParseApacheLoadModule(snippet), installed);
    EXPECT_TRUE(Has(snippet, "\nVigildSocketPath " + defaults->SocketPath + "\n"));
    if (!have_apache) continue;

    // The snippet as the supervisor would place it, with the staged module in its place.
    std::string placed = snippet;
    placed.replace(placed.find(installed), installed.size(), Staged(installed).string());
    const fs::path dir = stage_ / ("apache-" + so.stem().string());
    fs::create_directories(dir);
    std::ofstream(dir / name) << placed;
    std::ofstream(dir / "apache2.conf") << fmt::format(
        "ServerRoot {0}\nDefaultRuntimeDir {0}\nPidFile {0}/apache.pid\n"
        "ErrorLog {0}/error.log\nListen 127.0.0.1:8\n"
        "LoadModule mpm_event_module {1}/mod_mpm_event.so\n"
        "LoadModule authz_core_module {1}/mod_authz_core.so\n"
        "Include {0}/{2}\n",
        dir.string(), VIGIL_APACHE_LIBEXECDIR, name);
    const std::string cmd =
        fmt::format("{} -t -d {} -f {}/apache2.conf > {}/test.log 2>&1", VIGIL_APACHE_BINARY_PATH,
                    dir.string(), dir.string(), dir.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Read(dir / "test.log");
  }
}

}  // namespace
