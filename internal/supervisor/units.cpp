// Unit management: once per pass the web servers and the fronting proxy are brought into line
// with the configuration and the detected platform; the exit path deactivates and the purge
// command removes everything the supervisor installs.
#include "internal/logging/logging.h"
#include "internal/supervisor/runner.h"

namespace vigil::supervisor {

namespace {

using logging::LogDebug;
using logging::LogWarning;

}  // namespace

// Holds ops_mu_ for the whole pass. Deactivate and Purge take the same mutex, so the three never
// overlap; Activate, DeactivateEnv and the Do* steps below do not lock it and rely on their
// caller.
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
  // Rule-engine mode keeps the units wanted even with EdgeveilEnabled off.
  const bool wanted = IsTessarkMode() || cfg.EdgeveilEnabled;
  auto changed = wanted ? Activate() : DeactivateEnv();
  if (!changed) return Fail(changed.error());
  if (*changed) {
    LogDebug("supervisor: units management state changed");
    // Runs with ops_mu_ still held, so other passes wait until the callback returns. An empty
    // function is accepted.
    if (on_change) on_change();
  }
  return {};
}

// The environment is detected afresh on each pass, and a failed detection returns before
// DoActivate runs.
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
  // While proxyswap is being set up, a running proxy is stopped and nothing else is done. The
  // result is false, so no callback follows. Once the unit is inactive this test fails and the
  // next pass goes on to DoStart, even if setup is still under way.
  if (IsPXSBeingEnabled(ConfigCopy()) && UnitActive(kProxyUnit)) {
    LogDebug("supervisor: pxs setup in progress, stopping edgeveil");
    FireUnitJob(UnitJob::kStop, kProxyUnit);
    return false;
  }
  return DoStart(env);
}

// The same guard as in DoActivate: during proxyswap setup the snippets stay until a pass finds the
// proxy inactive.
Result<bool> Runner::DoDeactivate(const Env& env) {
  if (IsPXSBeingEnabled(ConfigCopy()) && UnitActive(kProxyUnit)) {
    LogDebug("supervisor: pxs setup in progress, stopping edgeveil");
    FireUnitJob(UnitJob::kStop, kProxyUnit);
    return false;
  }
  return DoStop(env);
}

// Removes what the current mode does not use, then installs what it does, then sees to the proxy.
// A host going from apache to nginx therefore restarts Apache before it reloads nginx. An error
// ends the sequence at once, and steps already done stay done.
Result<bool> Runner::DoStart(const Env& env) {
  bool changed = false;
  if (!env.isApacheMode()) {
    auto action = RemoveApacheConf(env);
    if (!action) return Fail(action.error());
    if (*action != kApacheNothing) {
      LogDebug("supervisor: removed stale apache config");
      ApplyApacheAction(ApacheUnit(env), *action);
      changed = true;
    }
  }
  if (!env.isNginxMode()) {
    auto removed = RemoveNginxConfig(env);
    if (!removed) return Fail(removed.error());
    if (*removed) {
      LogDebug("supervisor: removed stale nginx config, reloading");
      SafeReload("nginx");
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
  // When the proxy is not expected, its unit is left as it is: neither started nor stopped here.
  if (env.shouldProxyBeRunning()) {
    const std::string proxy(kProxyUnit);
    if (UnitActive(proxy)) {
      // An unchanged mode means a reload on every pass, which must not count as a change or the
      // callback would run each time. With "nginx" before and "standalone" now, the unit is
      // restarted and the change is reported. A missing mode flag file also leads to a restart.
      if (env.previousMode == env.mode) {
        LogDebug("supervisor: reloading edgeveil to apply config changes");
        FireUnitJob(UnitJob::kReload, proxy);
      } else {
        LogDebug("supervisor: mode changed ({} -> {}), restarting edgeveil", env.previousMode,
                 env.mode);
        FireUnitJob(UnitJob::kRestart, proxy);
        changed = true;
      }
    } else {
      LogDebug("supervisor: starting proxy services");
      // Unlike the reload and restart above, the start is checked: its failure becomes the error
      // of the pass.
      if (auto st = RunUnitJob(UnitJob::kStart, proxy); !st) return Fail(st.error());
      changed = true;
    }
  }
  return changed;
}

// Unlike DoStart, both snippet removals run whatever the mode, so leftovers of an earlier mode go
// too. The proxy is stopped first, and just in standalone or apache mode; in nginx mode it keeps
// running.
Result<bool> Runner::DoStop(const Env& env) {
  bool changed = false;
  const std::string proxy(kProxyUnit);
  if ((env.isStandaloneMode() || env.isApacheMode()) && UnitActive(proxy)) {
    changed = true;
    LogDebug("supervisor: stopping proxy services");
    if (auto st = RunUnitJob(UnitJob::kStop, proxy); !st) return Fail(st.error());
  }
  auto action = RemoveApacheConf(env);
  if (!action) return Fail(action.error());
  if (*action != kApacheNothing) {
    LogDebug("supervisor: removed apache config");
    ApplyApacheAction(ApacheUnit(env), *action);
    changed = true;
  }
  auto removed = RemoveNginxConfig(env);
  if (!removed) return Fail(removed.error());
  if (*removed) {
    // On cPanel with proxyswap the ea-nginx script takes the place of the plain reload. Its result
    // is dropped, so a failing script does not turn the removal into an error.
    if (env.isCpanel && env.isPXSEnabled) {
      LogDebug("supervisor: removed nginx config, running ea-nginx config --all");
      (void)Run(settings_.eaNginxScript, {"config", "--all"});
    } else {
      LogDebug("supervisor: removed nginx config, reloading nginx");
      FireUnitJob(UnitJob::kReload, "nginx");
    }
    changed = true;
  }
  return changed;
}

// Has no result to hand back, so a failure ends as a warning in the log. It does not ask whether
// the proxy is wanted.
void Runner::Deactivate() {
  std::lock_guard ops(ops_mu_);
  bool set = false;
  {
    // mu_ is held just long enough to read the flag, not across the unit jobs.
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

// Goes on past each failure: a step that fails does not stop the later ones, and the returned
// status is success either way.
Status Runner::Purge() {
  std::lock_guard ops(ops_mu_);
  const auto restore_level = logging::LogTemporaryEnableDebug();
  LogDebug("supervisor: purge starting");
  Env env;
  if (auto detected = DetectEnv()) {
    env = std::move(*detected);
  } else {
    // An empty detection names no snippet paths: the fixed list below still covers them.
    LogWarning("supervisor: purge: failed to detect environment, error: {}", detected.error());
  }
  // Every nginx snippet the supervisor ever writes, on any platform.
  for (const std::string* path :
       {&settings_.nginxCheckerConf, &settings_.nginxModuleConf, &settings_.eaNginxModuleConf}) {
    // A snippet that does not exist is no problem, since the result is ignored.
    LogDebug("supervisor: purge: removing nginx config {}", *path);
    (void)fs_->Remove(*path);
  }
  LogDebug("supervisor: purge: removing apache and mode-specific configs");
  if (auto removed = RemoveApacheConf(env); !removed) WarnRemovalFailed(removed.error());
  if (auto removed = RemoveNginxConfig(env); !removed) WarnRemovalFailed(removed.error());
  // Restarts each active web server whether or not a snippet was removed above. Inactive ones are
  // skipped, so a purge does not start a server that was down.
  for (const char* unit : {"nginx", "httpd", "apache2"}) {
    if (!UnitActive(unit)) continue;
    LogDebug("supervisor: purge: restarting active web server {}", unit);
    FireUnitJob(UnitJob::kRestart, unit);
  }
  LogDebug("supervisor: purge: stopping unit {}", kProxyUnit);
  // Requested without asking whether the unit is active, and after the web servers have been
  // restarted without the snippets.
  FireUnitJob(UnitJob::kStop, kProxyUnit);
  LogDebug("supervisor: purge completed");
  restore_level();
  return {};
}

}  // namespace vigil::supervisor
