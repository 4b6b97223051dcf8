/*
 * Provides the supervisor used where systemd is not the init system, so unit operations succeed
 * without doing anything. Update stores the configuration under a mutex and GetStatus later copies
 * two fields of it into a report that is otherwise mostly fixed. Nothing here probes the host, so
 * the report describes the settings rather than running services. A factory returns the class
 * behind the Supervisor interface, and a separate helper reads the web server type from INI text.
 */
#include <atomic>
#include <mutex>

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/runner.h"
#include "internal/supervisor/supervisor.h"
#include "pkg/base/text.h"
#include "pkg/ini/ini.h"

namespace vigil::supervisor {

namespace {

class StandaloneSupervisor final : public Supervisor {
 public:
  StandaloneSupervisor(std::string version, bool tessark_mode)
      : version_(std::move(version)), tessark_mode_(tessark_mode) {}

  Status Open() override {
    logging::LogInfo("supervisor: {}; unit operations will be no-ops",
                     "systemd is not the init system (sd_booted=false)");
    return {};
  }
  void Close() override {}
  void Update(const Config& config) override {
    std::lock_guard lock(mu_);
    config_ = config;
    config_set_ = true;
  }
  Status ManageUnits(const std::function<void()>&) override { return {}; }
  void Deactivate() override {
    std::lock_guard lock(mu_);
    // Only a flag is checked, since there are no units to stop; calling this before the first
    // Update is harmless and leaves a debug line.
    if (!config_set_) {
      logging::LogDebug("supervisor: Deactivate called before config is set, skipping");
    }
  }
  bool IsTessarkMode() override { return tessark_mode_; }
  // Before the first Update the two config fields hold the defaults of Config. Platform flags not
  // set here stay false, and the engine reads "modsec" even when tessark_mode_ is true.
  Result<StatusInfo> GetStatus() override {
    logging::LogDebug("supervisor: collecting status");
    StatusInfo info;
    {
      // Held just long enough to copy the two fields, so that a concurrent Update cannot change
      // the mode string while it is being read.
      std::lock_guard lock(mu_);
      info.config.edgeveil_enabled = config_.EdgeveilEnabled;
      info.config.edgeveil_mode = config_.EdgeveilMode;
    }
    info.platform.modularity_mode = "standalone";
    info.platform.active_engine = "modsec";
    // An empty entry means neither active nor expected; both keys are still present in the report.
    info.units["kelvara-edgeveil"] = {};
    info.units["kelvara-edgeveil-ssl-cache"] = {};
    info.daemon.log_level = base::AsciiLower(logging::LevelName(logging::LogGetLevel()));
    info.daemon.version = version_;
    return info;
  }
  // It never installs a snippet or touches a unit, so there is nothing to purge.
  Status Purge() override { return {}; }
  Result<std::string> ModuleLoadingStatus() override {
    return Fail("Command not applicable in standalone mode.");
  }
  // The switch file is the only state this supervisor keeps on disk; it is written for real.
  Status ModuleLoadingSet(std::string_view value) override {
    return NewRealFS()->WriteFile(paths::Fixed(paths::kModuleLoadingFile),
                                  std::string(value) + "\n", 0644);
  }

 private:
  std::string version_;
  bool tessark_mode_;
  // Guards config_ and config_set_. The version and the mode flag are set in the constructor and
  // only read afterwards, so they need no lock.
  std::mutex mu_;
  Config config_;
  bool config_set_ = false;
};

}  // namespace

// Unparsable text and a missing key both give an empty string, so callers cannot tell the two
// apart.
std::string ParseWebServerType(std::string_view ini_bytes) {
  auto file = ini::Parse(ini_bytes);
  if (!file) return "";
  auto v = file->Get("web_server", "server_type");
  return v ? std::string(*v) : std::string();
}

std::shared_ptr<Supervisor> NewStandaloneSupervisor(std::string version, bool tessark_mode) {
  return std::make_shared<StandaloneSupervisor>(std::move(version), tessark_mode);
}

}  // namespace vigil::supervisor
