/*
 * Works out which hosting platform the daemon runs on and which integration mode follows from it.
 * Open runs the probe commands once and caches their results; the predicates combine that cache
 * with small files they read again on each call, so a changed file takes effect without a restart.
 * DetectEnv gathers the answers into an Env, picks the mode and records a change in the flag file.
 * Update may replace the configuration at any time, so the work is done on a copy taken under the
 * lock. Open must come before detection, since an unfilled cache cannot tell what is installed.
 */
#include "internal/supervisor/runner.h"

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/supervisor/systemd_dbus.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"
#include "pkg/ini/ini.h"

namespace vigil::supervisor {

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Every host path of the settings under the relocation root.
PlatformSettings Relocated(PlatformSettings s, const std::string& root) {
  if (root.empty()) return s;
  // The root is put in front as plain text, so "/demo" turns "/etc/redhat-release" into
  // "/demo/etc/redhat-release"; the paths must begin with a slash. A new host path setting has to
  // be added to this list, or it would still point at the real host.
  for (std::string* path :
       {&s.cpanelBinary, &s.liteSpeedDir, &s.redhatRelease, &s.apmBinary, &s.pleskBinary,
        &s.moduleLoadingFile, &s.edgeveilShareDir, &s.eaNginxScript, &s.directAdminOptions,
        &s.nginxModuleConf, &s.eaNginxModuleConf, &s.nginxCheckerConf, &s.ourModulesDir,
        &s.eaNginxModulesDir}) {
    path->insert(0, root);
  }
  return s;
}

// The feature-flags file as the agent writes it: {"flags": [...]}. Member names match in any
// case and other members are ignored, as the agent's own reader does.
Result<std::set<std::string>> ParseFeatureFlags(std::string_view data) {
  // A null document and a missing or null "flags" member all give the empty set. {"flags": ["a",
  // null, "", "a"]} gives just {"a"}.
  std::set<std::string> out;
  auto doc = gojson::ParseWhole(data);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type featureFlags",
                 gojson::TypeName(*doc));
  }
  const gojson::Json* flags = gojson::MemberFold(*doc, "flags");
  if (flags == nullptr || flags->is_null()) return out;
  if (!flags->is_array()) {
    return Fail(gojson::TypeError(*flags, "featureFlags", "flags", "[]string"));
  }
  for (const auto& f : *flags) {
    if (f.is_null()) continue;
    // One element of another type rejects the whole file, including the flags already collected.
    if (!f.is_string()) return Fail(gojson::TypeError(f, "featureFlags", "flags", "string"));
    auto s = f.get<std::string>();
    if (!s.empty()) out.insert(std::move(s));
  }
  return out;
}

}  // namespace

// root_ is declared before settings_ in the class and is therefore initialised first; swapping the
// two members would make Relocated read an unbuilt string.
Runner::Runner(std::shared_ptr<SystemdManager> systemd, std::shared_ptr<CommandRunner> commands,
               std::shared_ptr<FileSystem> fs, std::string version, PlatformSettings settings)
    : systemd_(std::move(systemd)),
      commands_(std::move(commands)),
      fs_(std::move(fs)),
      version_(std::move(version)),
      root_(paths::Fixed("")),
      settings_(Relocated(std::move(settings), root_)) {}

// Only a failure to open the unit manager is returned. A failed probe is stored in cmd_ and later
// read as "not present", so a host without nginx or cPanel still starts.
Status Runner::Open() {
  if (auto st = systemd_->Open(); !st) return st;
  // Outputs are kept trimmed: the first one names the apachectl program of the fifth.
  auto probe = [this](const std::string& name, const std::vector<std::string>& args) {
    CmdResult r = commands_->Run(name, args);
    // The host-name suffix test in IsCloudways needs the trimming too, because `hostname -f` ends
    // its output with a newline.
    r.out = Trimmed(r.out);
    return r;
  };
  cmd_.whichApachectl = probe("which", {"apachectl"});
  cmd_.hostnameF = probe("hostname", {"-f"});
  cmd_.apmInfo = probe(settings_.apmBinary, {"info"});
  cmd_.nginxV = probe("nginx", {"-v"});
  // Without apachectl on the path the program name is empty and the run fails.
  cmd_.apachectlV =
      probe(cmd_.whichApachectl.ok() ? cmd_.whichApachectl.out : std::string(), {"-V"});
  cmd_.cpanelV = probe(settings_.cpanelBinary, {"-V"});
  cmd_.pleskNginxmng = probe(settings_.pleskBinary, {"sbin", "nginxmng", "-s"});
  return {};
}

void Runner::Close() { systemd_->Close(); }

void Runner::Update(const Config& config) {
  std::lock_guard lock(mu_);
  config_ = config;
  config_set_ = true;
}

// Returning a copy lets callers read files without holding the lock, and keeps one detection on
// one configuration even if Update runs meanwhile.
Config Runner::ConfigCopy() const {
  std::lock_guard lock(mu_);
  return config_;
}

// A path that cannot be examined counts as absent.
bool Runner::Exists(const std::string& path) const {
  auto r = fs_->Exists(path);
  return r && *r;
}

bool Runner::IsCloudways() const {
  if (cmd_.hostnameF.ok()) {
    const std::string& host = cmd_.hostnameF.out;
    for (const auto& suffix : settings_.cloudwaysHostSuffixes) {
      // An empty suffix is skipped because ends_with would accept it for every host.
      if (!suffix.empty() && host.ends_with(suffix)) return true;
    }
  }
  if (cmd_.apmInfo.ok() &&
      base::AsciiLower(cmd_.apmInfo.out).find("cloudways") != std::string::npos) {
    return true;
  }
  return false;
}

// A file holding "on" with a newline counts as enabled; "ON", other text or an unreadable file
// does not.
bool Runner::IsPXSEnabled(const Config& cfg) const {
  auto data = fs_->ReadFile(cfg.PXSStatePath);
  return data && base::TrimSpace(*data) == "on";
}

// The status file is looked up in the directory that holds PXSStatePath.
bool Runner::IsPXSBeingEnabled(const Config& cfg) const {
  auto data = fs_->ReadFile(base::JoinPath(base::DirOf(cfg.PXSStatePath), "setup_status"));
  return data && base::TrimSpace(*data) == "installing";
}

bool Runner::IsForceTessark(const Config& cfg) const {
  auto data = fs_->ReadFile(cfg.IntegrationConfPath);
  if (!data) return false;
  return ParseWebServerType(*data) == "nginx" && IsCloudways();
}

// Failures end in an empty set, which turns the flagged features off. An unreadable file is only
// traced, while one that can be read but not parsed earns a warning.
std::set<std::string> Runner::FeatureFlags(const Config& cfg) const {
  auto data = fs_->ReadFile(cfg.FeatureFlagsPath);
  if (!data) {
    logging::LogTrace("supervisor: feature flags: file error {}", data.error());
    return {};
  }
  auto flags = ParseFeatureFlags(*data);
  if (!flags) {
    logging::LogWarning("supervisor: failed to parse feature flags file {}: {}",
                        cfg.FeatureFlagsPath, flags.error());
    return {};
  }
  return std::move(*flags);
}

// All conditions must hold: flags allowed by the configuration, Apache and cPanel present, no
// LiteSpeed, and the flag itself. The flags file is read last, only once the rest has passed.
bool Runner::UseTessark4cPanel(const Config& cfg) const {
  if (!cfg.EdgeveilUseFeatureFlags) {
    logging::LogTrace("supervisor: tessark4cpanel: Manually disabled via config");
    return false;
  }
  if (!cmd_.whichApachectl.ok() || !Exists(settings_.cpanelBinary)) {
    logging::LogTrace("supervisor: tessark4cpanel: Apache or cPanel is not detected");
    return false;
  }
  if (Exists(settings_.liteSpeedDir)) {
    logging::LogTrace("supervisor: tessark4cpanel: LiteSpeed is detected");
    return false;
  }
  return FeatureFlags(cfg).contains("tessark_for_cpanel_apache");
}

bool Runner::UseTessarkCloudwaysHybrid(const Config& cfg) const {
  if (!cfg.EdgeveilUseFeatureFlags) {
    logging::LogTrace("supervisor: cloudways-hybrid: Manually disabled via config");
    return false;
  }
  if (!cmd_.whichApachectl.ok() || !IsCloudways()) {
    logging::LogTrace("supervisor: cloudways-hybrid: Apache or Cloudways is not detected");
    return false;
  }
  auto data = fs_->ReadFile(cfg.IntegrationConfPath);
  if (!data) {
    logging::LogTrace("supervisor: cloudways-hybrid: integration.conf error {}", data.error());
    return false;
  }
  // IsForceTessark looks for "nginx" under the same key, so one content of the file can satisfy
  // only one of the two.
  if (ParseWebServerType(*data) != "apache") {
    logging::LogTrace("supervisor: cloudways-hybrid: web server type is not apache");
    return false;
  }
  return FeatureFlags(cfg).contains("tessark_for_cloudways_hybrid");
}

// Reads hasApache, isCloudwaysHybrid and isCpanel, so DetectEnv must fill these in before calling
// it.
bool Runner::IsApacheModuleSupported(const Env& env) const {
  if (!env.hasApache) return false;
  if (env.isCloudwaysHybrid) return true;
  if (env.isCpanel) return !Exists(settings_.liteSpeedDir);
  return false;
}

// Loading is on by default: a missing or unreadable file, or any text but "disable", leaves it
// enabled.
bool Runner::IsModuleLoadingEnabled() const {
  auto data = fs_->ReadFile(settings_.moduleLoadingFile);
  return !(data && base::TrimSpace(*data) == "disable");
}

Result<Env> Runner::DetectEnv() {
  const Config cfg = ConfigCopy();
  logging::LogDebug("supervisor: edgeveil config: enabled={} mode={}", cfg.EdgeveilEnabled,
                    cfg.EdgeveilMode);
  Env env;
  env.edgeveilEnabled = cfg.EdgeveilEnabled;
  env.edgeveilMode = cfg.EdgeveilMode;
  env.isCpanel = Exists(settings_.cpanelBinary);
  env.isCloudways = IsCloudways();
  env.isPXSEnabled = IsPXSEnabled(cfg);
  env.isForceTessark = IsForceTessark(cfg);
  env.isTessark4cPanel = UseTessark4cPanel(cfg);
  env.isCloudwaysHybrid = UseTessarkCloudwaysHybrid(cfg);
  env.isRedhat = Exists(settings_.redhatRelease);
  env.hasApache = cmd_.whichApachectl.ok();
  env.isModuleLoadEnabled = IsModuleLoadingEnabled();
  env.nginxModuleConf = settings_.nginxModuleConf;
  env.nginxCheckerConf = settings_.nginxCheckerConf;
  env.ourModulesDir = settings_.ourModulesDir;

  // Without a readable flag file previousMode stays empty, which differs from every mode, so the
  // first detection writes the file.
  if (auto prev = fs_->ReadFile(cfg.ModeFlagPath)) env.previousMode = Trimmed(*prev);

  // The order decides. A hybrid server is also a Cloudways server, so testing isCloudways first
  // would give it nginx mode. In the same way, proxyswap wins over the cPanel flag. A cPanel host
  // with Apache, no LiteSpeed and mode "module" reaches the fourth branch and gets apache; with
  // another mode it ends up standalone.
  if (env.isCloudwaysHybrid) {
    env.mode = kModeApache;
  } else if (env.isForceTessark || env.isCloudways || env.isPXSEnabled) {
    env.mode = kModeNginx;
  } else if (env.isTessark4cPanel) {
    env.mode = kModeApache;
  } else if (IsApacheModuleSupported(env) && env.edgeveilMode == "module") {
    env.mode = kModeApache;
  } else {
    env.mode = kModeStandalone;
  }

  if (env.previousMode != env.mode) {
    logging::LogDebug("supervisor: mode changed from {} to {}", env.previousMode, env.mode);
    // A failed write is retried by the next detection, which still sees the old content.
    (void)fs_->WriteFile(cfg.ModeFlagPath, env.mode, 0644);
  }

  // Replaces the plain nginx paths set above with the ea-nginx ones; the checker snippet keeps its
  // path.
  if (env.isCpanel && env.isPXSEnabled) {
    env.nginxModuleConf = settings_.eaNginxModuleConf;
    env.ourModulesDir = settings_.eaNginxModulesDir;
  }

  logging::LogDebug(
      "supervisor: env: mode={} cpanel={} pxs={} cw={} tessark={} tessark4cpanel={} cwhybrid={} "
      "apache={} moduleLoad={}",
      env.mode, env.isCpanel, env.isPXSEnabled, env.isCloudways, env.isForceTessark,
      env.isTessark4cPanel, env.isCloudwaysHybrid, env.hasApache, env.isModuleLoadEnabled);
  return env;
}

std::string ParseWebServerType(std::string_view ini_bytes) {
  // Text that does not parse and a missing key both give "", which matches neither "nginx" nor
  // "apache".
  auto file = ini::Parse(ini_bytes);
  if (!file) return "";
  auto v = file->Get("web_server", "server_type");
  return v ? std::string(*v) : std::string();
}

// Asks the predicates directly instead of calling DetectEnv, so the query never writes the mode
// flag file. Being on Cloudways is not enough here, although it does select nginx mode there.
bool Runner::IsTessarkMode() {
  const Config cfg = ConfigCopy();
  return IsForceTessark(cfg) || IsPXSEnabled(cfg) || UseTessark4cPanel(cfg) ||
         UseTessarkCloudwaysHybrid(cfg);
}

std::shared_ptr<Supervisor> NewSupervisor(std::string version) {
  return std::make_shared<Runner>(NewDBusSystemd(), NewRealCommands(), NewRealFS(),
                                  std::move(version));
}

}  // namespace vigil::supervisor
