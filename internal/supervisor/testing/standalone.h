/*
 * Keeps the whole Supervisor interface in memory. Update stores the configuration, ManageUnits,
 * Purge and ModuleLoadingSet leave a count or a value behind, and the accessors read these back.
 * GetStatus builds its answer from the stored configuration plus fixed platform and unit entries.
 * One mutex covers the mutable members, so a test can read the counters while another thread
 * drives the object; the version and the mode flag are const and are read without it.
 */
#pragma once

// A supervisor for the tests of its callers (the main loop, the control commands): standalone
// mode, no web server and no unit touched, in rule-engine mode only when asked. It records what
// it was asked to do instead of doing it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logging/logging.h"
#include "internal/supervisor/supervisor.h"
#include "pkg/base/text.h"

namespace vigil::supervisor::fakes {

class StandaloneSupervisor final : public Supervisor {
 public:
  explicit StandaloneSupervisor(std::string version, bool tessark_mode = false)
      : version_(std::move(version)), tessark_mode_(tessark_mode) {}

  Status Open() override { return {}; }
  void Close() override {}
  void Update(const Config& config) override {
    std::lock_guard lock(mu_);
    config_ = config;
  }
  // The callback is dropped, so a caller never hears of a change from here.
  Status ManageUnits(const std::function<void()>&) override {
    std::lock_guard lock(mu_);
    ++manage_calls_;
    return {};
  }
  void Deactivate() override {}
  bool IsTessarkMode() override { return tessark_mode_; }
  Result<StatusInfo> GetStatus() override {
    StatusInfo info;
    {
      // Held just for the two config fields; the rest comes from constants, the const version and
      // the process-wide log level.
      std::lock_guard lock(mu_);
      info.config.edgeveil_enabled = config_.EdgeveilEnabled;
      info.config.edgeveil_mode = config_.EdgeveilMode;
    }
    info.platform.modularity_mode = "standalone";
    info.platform.active_engine = "modsec";
    info.units["kelvara-edgeveil"] = {};
    info.units["kelvara-edgeveil-ssl-cache"] = {};
    info.daemon.log_level = base::AsciiLower(logging::LevelName(logging::LogGetLevel()));
    info.daemon.version = version_;
    return info;
  }
  Status Purge() override {
    std::lock_guard lock(mu_);
    ++purge_calls_;
    return {};
  }
  Result<std::string> ModuleLoadingStatus() override {
    return Fail("Command not applicable in standalone mode.");
  }
  // Keeps the last value as given, unchecked. ModuleLoadingStatus fails whatever was set.
  Status ModuleLoadingSet(std::string_view value) override {
    std::lock_guard lock(mu_);
    module_loading_ = value;
    return {};
  }

  int manage_calls() {
    std::lock_guard lock(mu_);
    return manage_calls_;
  }
  int purge_calls() {
    std::lock_guard lock(mu_);
    return purge_calls_;
  }
  std::string module_loading() {
    std::lock_guard lock(mu_);
    return module_loading_;
  }

 private:
  const std::string version_;
  const bool tessark_mode_;
  std::mutex mu_;
  Config config_;
  int manage_calls_ = 0;
  int purge_calls_ = 0;
  std::string module_loading_;
};

}  // namespace vigil::supervisor::fakes
