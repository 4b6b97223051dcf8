// Unit management: once per pass the web servers and the fronting proxy are brought into line
// with the configuration and the detected platform; the exit path deactivates and the purge
// command removes everything the supervisor installs.
#include "internal/logging/logging.h"
#include "internal/supervisor/runner.h"

namespace vigil::supervisor {

namespace {

using logging::LogDebug;
using logging::LogWarning;

// Every nginx snippet path the supervisor ever writes, on any platform.
constexpr const char* kAllNginxSnippets[] = {
    "/etc/nginx/conf.d/kelvara-port-cullis.conf",
    "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf",
    "/etc/nginx/conf.d/modules/ea-nginx-vigilcl-module.conf",
};

}  // namespace

Status Runner::ManageUnits(const std::function<void()>& on_change) {
  std::lock_guard ops(ops_mu_);
  const Config cfg = ConfigCopy();
  const bool force = IsForceTessark(cfg);
  const bool pxs = IsPXSEnabled(cfg);
  const bool cpanel = UseTessark4cPanel(cfg);
  const bool hybrid = UseTessarkCloudwaysHybrid(cfg);
  LogDebug(
      "supervisor: units management: force_tessark={}, pxs={}, tessark4cpanel={}, cwhybrid={}, "
      "edgeveil={}",
      force, pxs, cpanel, hybrid, cfg.EdgeveilEnabled);
  const bool wanted = IsTessarkMode() || cfg.EdgeveilEnabled;
  auto changed = wanted ? Activate() : DeactivateEnv();
  if (!changed) return Fail(changed.error());
  if (*changed) {
    LogDebug("supervisor: units management state changed");
    if (on_change) on_change();
  }
  return {};
}

Result<bool> Runner::Activate() {
  LogDebug("supervisor: activate starting");
  auto env = DetectEnv();
  if (!env) return Fail(env.error());
  return DoActivate(*env);
}

Result<bool> Runner::DeactivateEnv() {
  LogDebug("supervisor: deactivate starting");
  auto env = DetectEnv();
  if (!env) return Fail(env.error());
  return DoDeactivate(*env);
}

Result<bool> Runner::DoActivate(const Env& env) {
  if (IsPXSBeingEnabled(ConfigCopy()) && UnitActive(kProxyUnit)) {
    LogDebug("supervisor: pxs setup in progress, stopping edgeveil");
    (void)systemd_->Stop(std::string(kProxyUnit));
    return false;
  }
  return DoStart(env);
}

Result<bool> Runner::DoDeactivate(const Env& env) {
  if (IsPXSBeingEnabled(ConfigCopy()) && UnitActive(kProxyUnit)) {
    LogDebug("supervisor: pxs setup in progress, stopping edgeveil");
    (void)systemd_->Stop(std::string(kProxyUnit));
    return false;
  }
  return DoStop(env);
}

Result<bool> Runner::DoStart(const Env& env) {
  bool changed = false;
  if (!env.isApacheMode()) {
    auto action = RemoveApacheConf(env);
    if (!action) return Fail(action.error());
    if (*action != kApacheNothing) {
      LogDebug("supervisor: removed stale apache config");
      (void)ApplyApacheAction(ApacheUnit(env), *action);
      changed = true;
    }
  }
  if (!env.isNginxMode()) {
    auto removed = RemoveNginxConfig(env);
    if (!removed) return Fail(removed.error());
    if (*removed) {
      LogDebug("supervisor: removed stale nginx config, reloading");
      (void)SafeReload("nginx");
      changed = true;
    }
  }
  if (env.isApacheMode()) {
    LogDebug("supervisor: going to put apache config");
    auto action = PutApacheConf(env);
    if (!action) return Fail(action.error());
    if (*action != kApacheNothing) {
      LogDebug("supervisor: installed apache config");
      ApplyApacheConfChange(env, *action);
      changed = true;
    }
  }
  if (env.isNginxMode()) {
    LogDebug("supervisor: going to put nginx config");
    auto written = InstallNginxConf(env);
    if (!written) return Fail(written.error());
    // A snippet written and then rolled back still counts as a change.
    if (*written) changed = true;
  }
  if (env.shouldProxyBeRunning()) {
    const std::string proxy(kProxyUnit);
    if (UnitActive(proxy)) {
      if (env.previousMode == env.mode) {
        LogDebug("supervisor: reloading edgeveil to apply config changes");
        (void)systemd_->Reload(proxy);
      } else {
        LogDebug("supervisor: mode changed ({} -> {}), restarting edgeveil", env.previousMode,
                 env.mode);
        (void)systemd_->Restart(proxy);
        changed = true;
      }
    } else {
      LogDebug("supervisor: starting proxy services");
      if (auto st = systemd_->Start(proxy); !st) return Fail(st.error());
      changed = true;
    }
  }
  return changed;
}

Result<bool> Runner::DoStop(const Env& env) {
  bool changed = false;
  const std::string proxy(kProxyUnit);
  if ((env.isStandaloneMode() || env.isApacheMode()) && UnitActive(proxy)) {
    changed = true;
    LogDebug("supervisor: stopping proxy services");
    if (auto st = systemd_->Stop(proxy); !st) return Fail(st.error());
  }
  auto action = RemoveApacheConf(env);
  if (!action) return Fail(action.error());
  if (*action != kApacheNothing) {
    LogDebug("supervisor: removed apache config");
    (void)ApplyApacheAction(ApacheUnit(env), *action);
    changed = true;
  }
  auto removed = RemoveNginxConfig(env);
  if (!removed) return Fail(removed.error());
  if (*removed) {
    if (env.isCpanel && env.isPXSEnabled) {
      LogDebug("supervisor: removed nginx config, running ea-nginx config --all");
      (void)Run(settings_.eaNginxScript, {"config", "--all"});
    } else {
      LogDebug("supervisor: removed nginx config, reloading nginx");
      (void)systemd_->Reload("nginx");
    }
    changed = true;
  }
  return changed;
}

void Runner::Deactivate() {
  std::lock_guard ops(ops_mu_);
  bool set = false;
  {
    std::lock_guard lock(mu_);
    set = config_set_;
  }
  if (!set) {
    LogDebug("supervisor: Deactivate called before config is set, skipping");
    return;
  }
  if (auto changed = DeactivateEnv(); !changed) {
    LogWarning("supervisor: deactivate failed: {}", changed.error());
  }
}

Status Runner::Purge() {
  std::lock_guard ops(ops_mu_);
  const auto restore_level = logging::LogTemporaryEnableDebug();
  LogDebug("supervisor: purge starting");
  Env env;
  if (auto detected = DetectEnv()) {
    env = std::move(*detected);
  } else {
    LogWarning("supervisor: purge: failed to detect environment, error: {}", detected.error());
    env.nginxModuleConf.clear();
    env.nginxCheckerConf.clear();
    env.ourModulesDir.clear();
  }
  for (const char* path : kAllNginxSnippets) {
    LogDebug("supervisor: purge: removing nginx config {}", path);
    (void)fs_->Remove(path);
  }
  LogDebug("supervisor: purge: removing apache and mode-specific configs");
  (void)RemoveApacheConf(env);
  (void)RemoveNginxConfig(env);
  for (const char* unit : {"nginx", "httpd", "apache2"}) {
    if (!UnitActive(unit)) continue;
    LogDebug("supervisor: purge: restarting active web server {}", unit);
    (void)systemd_->Restart(unit);
  }
  LogDebug("supervisor: purge: stopping unit {}", kProxyUnit);
  (void)systemd_->Stop(std::string(kProxyUnit));
  LogDebug("supervisor: purge completed");
  restore_level();
  return {};
}

}  // namespace vigil::supervisor
