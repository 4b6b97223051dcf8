// Installs the built tree into a staging directory (DESTDIR) and checks that the daemon would
// find its files there: the paths come from the daemon's own defaults, not from the install rules.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/appconfig/appconfig.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/runner.h"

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
  const std::string modules = VIGIL_NGINX_MODULE_FILES;
  for (size_t start = 0; start <= modules.size();) {
    size_t end = modules.find(':', start);
    if (end == std::string::npos) end = modules.size();
    const std::string module = modules.substr(start, end - start);
    start = end + 1;
    if (module.empty()) continue;
    const fs::path staged =
        Staged(vigil::supervisor::Env{}.ourModulesDir + "/" + fs::path(module).filename().string());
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

  // A reinstall never overwrites the operator's rule file.
  std::ofstream(Staged(defaults->ModsecurityRulesPath)) << "# edited by the operator\n";
  ASSERT_EQ(Install(), 0) << Read(stage_ / "install.log");
  EXPECT_EQ(Read(Staged(defaults->ModsecurityRulesPath)), "# edited by the operator\n");
}

}  // namespace
