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

// Unit operations over the service manager. A unit name without a dot names a service. A unit
// job returns its failure without logging it (the caller decides whether it ends the operation);
// Exists and IsActive log a failed read and answer false; MainPID returns its failure.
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
  // Set by the detection from the platform settings (cPanel with proxyswap has its own layout);
  // empty when nothing was detected.
  std::string nginxModuleConf;
  std::string nginxCheckerConf;
  std::string ourModulesDir;

  bool isNginxMode() const { return mode == kModeNginx; }
  bool isApacheMode() const { return mode == kModeApache; }
  bool isStandaloneMode() const { return mode == kModeStandalone; }
  bool shouldProxyBeRunning() const {
    return !isCloudwaysHybrid && (isTessark4cPanel || (edgeveilEnabled && !isForceTessark &&
                                                       !isCloudways && !isPXSEnabled));
  }
};

// Where the platform keeps what the supervisor reads, runs and writes. Every path here is a host
// path: the supervisor relocates all of them, and the Apache root that `apachectl -V` reports,
// under VIGILD_ROOT when that is set, so that a demo or a test never touches the host's web
// servers. Only the process table (procDir) is the kernel's and stays where it is.
struct PlatformSettings {
  // Host-name suffixes under which Cloudways names its application and staging servers.
  std::vector<std::string> cloudwaysHostSuffixes = {".cloudwaysapps.com",
                                                    ".cloudwaysstagingapps.com"};
  std::string cpanelBinary = "/usr/local/cpanel/cpanel";
  std::string liteSpeedDir = "/usr/local/lsws";
  std::string redhatRelease = "/etc/redhat-release";
  std::string apmBinary = "/usr/local/sbin/apm";
  std::string pleskBinary = "/usr/sbin/plesk";
  std::string moduleLoadingFile = "/usr/share/kelvara-edgeveil/module_loading";
  // Where the fronting proxy's package ships the Apache snippet sources.
  std::string edgeveilShareDir = "/usr/share/kelvara-edgeveil";
  std::string eaNginxScript = "/usr/local/cpanel/scripts/ea-nginx";
  std::string directAdminOptions = "/usr/local/directadmin/custombuild/options.conf";
  // The nginx snippets and module directories: the plain layout and cPanel's ea-nginx one.
  std::string nginxModuleConf = "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf";
  std::string eaNginxModuleConf = "/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf";
  std::string nginxCheckerConf = "/etc/nginx/conf.d/kelvara-port-cullis.conf";
  std::string ourModulesDir = "/usr/share/kelvara-edgeveil/modules";
  std::string eaNginxModulesDir = "/usr/lib64/nginx/modules";
  std::string procDir = "/proc";
};

// The fronting proxy's unit and the certificate cache builder's unit.
inline constexpr std::string_view kProxyUnit = "kelvara-edgeveil";
inline constexpr std::string_view kSSLCacheUnit = "kelvara-edgeveil-ssl-cache";

// Unit actions after an Apache snippet change.
inline constexpr int kApacheNothing = 0;
inline constexpr int kApacheReload = 1;
inline constexpr int kApacheRestart = 2;

// Logs the failure of a snippet removal that does not end the operation (a roll-back, the purge);
// removals that end it return their failure instead.
void WarnRemovalFailed(const Error& err);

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
  // Stops at the first failed removal: "failed to remove nginx config <path>: <cause>".
  Result<bool> RemoveNginxConfig(const Env& env);
  Result<bool> WriteIfChanged(const std::string& path, std::string_view content);
  // Writes the nginx snippets, then tests nginx's configuration and reloads it, or rolls the
  // snippets back when the test fails. True when a snippet was written or removed.
  Result<bool> InstallNginxConf(const Env& env);
  Result<int> PutApacheConf(const Env& env);
  Result<int> InstallApacheConfTo(const std::string& path, std::string_view content);
  Result<int> InstallApacheConfDebian(const std::string& root, const std::string& name,
                                      std::string_view content);
  // Stops at the first failed removal: "failed to remove apache config <path>: <cause>".
  Result<int> RemoveApacheConf(const Env& env);
  void ApplyApacheConfChange(const Env& env, int action);
  // Unit actions whose failure does not end the operation: each failure is logged once, here.
  void SafeReload(const std::string& unit);
  void ApplyApacheAction(const std::string& unit, int action);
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
  CmdResult Run(const std::string& name, const std::vector<std::string>& args) {
    return commands_->Run(name, args);
  }
  bool UnitActive(std::string_view unit);
  enum class UnitJob { kStart, kStop, kReload, kRestart };
  // Runs a unit job and returns its failure, for the jobs whose failure ends the operation.
  Status RunUnitJob(UnitJob job, std::string_view unit);
  // Runs a unit job whose failure does not end the operation, logging a failure.
  void FireUnitJob(UnitJob job, std::string_view unit);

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
  // The relocation root ("" in production) and the settings with every host path under it.
  std::string root_;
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
