#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/supervisor/config.h"
#include "internal/supervisor/supervisor.h"
#include "pkg/base/error.h"

// The supervisor's platform detection: probe commands run once, platform predicates that re-read
// their small files on every call, the integration mode with its flag file, and whether the daemon
// runs in rule-engine mode. Its collaborators (unit manager, command runner, file system) are
// interfaces so that tests replace each as a whole.
namespace vigil::supervisor {

// Unit operations over the service manager. A unit name without a dot names a service.
class SystemdManager {
 public:
  virtual ~SystemdManager() = default;
  virtual void Close() = 0;
  virtual Result<bool> Exists(const std::string& unit) = 0;
  virtual Result<bool> IsActive(const std::string& unit) = 0;
  virtual Result<int> MainPID(const std::string& unit) = 0;
  virtual Status Open() = 0;
  virtual Status Reload(const std::string& unit) = 0;
  virtual Status Restart(const std::string& unit) = 0;
  virtual Status Start(const std::string& unit) = 0;
  virtual Status Stop(const std::string& unit) = 0;
};

// Output of one program run: standard output and error interleaved as written, and the failure
// (cannot start, non-zero exit) when there was one. The output is kept on failure too.
struct CmdResult {
  std::string out;
  Status err;
  bool ok() const { return err.has_value(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CmdResult Run(const std::string& name, const std::vector<std::string>& args) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when the path can be examined; false without error when it does not exist.
  virtual Result<bool> Exists(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Creates the symbolic link `newname` pointing at `oldname`.
  virtual Status Symlink(const std::string& oldname, const std::string& newname) = 0;
  // Creates or truncates; `mode` applies to a new file.
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
};

// Production collaborators.
std::shared_ptr<CommandRunner> NewRealCommands();
std::shared_ptr<FileSystem> NewRealFS();

// The texts shown in the TRACE line of a program run: outputs over 200 bytes become their first
// 100 bytes, "[cut]" and their last 100 bytes.
std::string CutForLog(std::string_view out);

inline constexpr std::string_view kModeNginx = "nginx";
inline constexpr std::string_view kModeApache = "apache";
inline constexpr std::string_view kModeStandalone = "standalone";

// The platform as one detection saw it; built afresh for every operation that needs it.
struct Env {
  bool edgeveilEnabled = false;
  std::string edgeveilMode;
  std::string mode;
  std::string previousMode;
  bool isCpanel = false;
  bool isPXSEnabled = false;
  bool isCloudways = false;
  bool isForceTessark = false;
  bool isTessark4cPanel = false;
  bool isCloudwaysHybrid = false;
  bool isRedhat = false;
  bool hasApache = false;
  bool isModuleLoadEnabled = false;
  std::string nginxModuleConf = "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf";
  std::string nginxCheckerConf = "/etc/nginx/conf.d/kelvara-port-cullis.conf";
  std::string ourModulesDir = "/usr/share/kelvara-edgeveil/modules";

  bool isNginxMode() const { return mode == kModeNginx; }
  bool isApacheMode() const { return mode == kModeApache; }
  bool isStandaloneMode() const { return mode == kModeStandalone; }
  bool shouldProxyBeRunning() const {
    return !isCloudwaysHybrid && (isTessark4cPanel || (edgeveilEnabled && !isForceTessark &&
                                                       !isCloudways && !isPXSEnabled));
  }
};

// Host facts that are settings rather than configuration keys.
struct PlatformSettings {
  // Host-name suffixes under which Cloudways names its application and staging servers.
  std::vector<std::string> cloudwaysHostSuffixes = {".cloudwaysapps.com",
                                                    ".cloudwaysstagingapps.com"};
  std::string cpanelBinary = "/usr/local/cpanel/cpanel";
  std::string liteSpeedDir = "/usr/local/lsws";
  std::string redhatRelease = "/etc/redhat-release";
  std::string apmBinary = "/usr/local/sbin/apm";
  std::string pleskBinary = "/usr/sbin/plesk";
  // Empty: the fixed path, relocatable for demos (VIGILD_ROOT).
  std::string moduleLoadingFile;
  // Where the fronting proxy's package ships the Apache snippet sources.
  std::string edgeveilShareDir = "/usr/share/kelvara-edgeveil";
  std::string eaNginxScript = "/usr/local/cpanel/scripts/ea-nginx";
  std::string directAdminOptions = "/usr/local/directadmin/custombuild/options.conf";
  std::string procDir = "/proc";
};

// The fronting proxy's unit and the certificate cache builder's unit.
inline constexpr std::string_view kProxyUnit = "kelvara-edgeveil";
inline constexpr std::string_view kSSLCacheUnit = "kelvara-edgeveil-ssl-cache";

// Unit actions after an Apache snippet change.
inline constexpr int kApacheNothing = 0;
inline constexpr int kApacheReload = 1;
inline constexpr int kApacheRestart = 2;

// The Apache root directory (HTTPD_ROOT) in the output of `apachectl -V`, or "".
std::string ParseApacheRoot(std::string_view text);
// The module path of an nginx module snippet ("load_module <path>;"), or "".
std::string ParseNginxLoadModule(std::string_view text);
// The module file of the first "LoadModule <name> <file>" line of an Apache snippet, or "".
std::string ParseApacheLoadModule(std::string_view text);
// The value of `key=` in a DirectAdmin build options file, trimmed.
Result<std::string> ReadBuildOption(FileSystem& fs, const std::string& path, std::string_view key);

// The daemon's Supervisor.
class Runner final : public Supervisor {
 public:
  Runner(std::shared_ptr<SystemdManager> systemd, std::shared_ptr<CommandRunner> commands,
         std::shared_ptr<FileSystem> fs, std::string version, PlatformSettings settings = {});

  Status Open() override;
  void Close() override;
  void Update(const Config& config) override;
  Status ManageUnits(const std::function<void()>& on_change) override;
  void Deactivate() override;
  bool IsTessarkMode() override;
  Result<StatusInfo> GetStatus() override;
  Status Purge() override;
  Result<std::string> ModuleLoadingStatus() override;
  Status ModuleLoadingSet(std::string_view value) override;

  // Chooses the integration mode and records it in the mode flag file when it changed.
  Result<Env> DetectEnv();

  // Platform predicates over a configuration copy; each reads its files anew.
  bool IsCloudways() const;
  bool IsPXSEnabled(const Config& cfg) const;
  bool IsPXSBeingEnabled(const Config& cfg) const;
  bool IsForceTessark(const Config& cfg) const;
  std::set<std::string> FeatureFlags(const Config& cfg) const;
  bool UseTessark4cPanel(const Config& cfg) const;
  bool UseTessarkCloudwaysHybrid(const Config& cfg) const;
  bool IsApacheModuleSupported(const Env& env) const;
  bool IsModuleLoadingEnabled() const;

  // Module snippets.
  Result<std::string> GetNginxVersion() const;
  Result<bool> PutNginxConf(const Env& env);
  Result<bool> RemoveNginxConfig(const Env& env);
  Result<bool> WriteIfChanged(const std::string& path, std::string_view content);
  // Writes the nginx snippets, then tests nginx's configuration and reloads it, or rolls the
  // snippets back when the test fails. True when a snippet was written or removed.
  Result<bool> InstallNginxConf(const Env& env);
  Result<int> PutApacheConf(const Env& env);
  Result<int> InstallApacheConfTo(const std::string& path, std::string_view content);
  Result<int> InstallApacheConfDebian(const std::string& root, const std::string& name,
                                      std::string_view content);
  Result<int> RemoveApacheConf(const Env& env);
  void ApplyApacheConfChange(const Env& env, int action);
  Status SafeReload(const std::string& unit);
  Status ApplyApacheAction(const std::string& unit, int action);
  // "httpd" on the Red Hat family or where httpd.service exists, else "apache2".
  std::string ApacheUnit(const Env& env);
  std::string ApacheRoot() const;

  // Status report.
  StatusModule CollectModuleStatus(const Env& env);
  bool IsModuleInProcMaps(const std::string& unit, const std::string& path);
  bool SSLCacheUnitShouldRun();

 private:
  struct CmdCache {
    CmdResult whichApachectl, hostnameF, apmInfo, nginxV, apachectlV, cpanelV, pleskNginxmng;
  };

  Config ConfigCopy() const;
  bool Exists(const std::string& path) const;
  std::string ModuleLoadingPath() const;
  CmdResult Run(const std::string& name, const std::vector<std::string>& args) {
    return commands_->Run(name, args);
  }
  bool UnitActive(std::string_view unit);

  Result<bool> Activate();
  Result<bool> DeactivateEnv();
  Result<bool> DoActivate(const Env& env);
  Result<bool> DoDeactivate(const Env& env);
  Result<bool> DoStart(const Env& env);
  Result<bool> DoStop(const Env& env);
  StatusModule CollectNginxModuleStatus(const Env& env);
  StatusModule CollectApacheModuleStatus(const Env& env);

  std::shared_ptr<SystemdManager> systemd_;
  std::shared_ptr<CommandRunner> commands_;
  std::shared_ptr<FileSystem> fs_;
  std::string version_;
  PlatformSettings settings_;
  mutable std::mutex mu_;
  // Serialises the operations that change snippets and units (a pass, a purge, the exit's
  // deactivation, the module-loading switch), so that two of them never interleave.
  std::mutex ops_mu_;
  Config config_;
  bool config_set_ = false;
  // Written only by Open, before any other thread uses the supervisor.
  CmdCache cmd_;
};

}  // namespace vigil::supervisor
