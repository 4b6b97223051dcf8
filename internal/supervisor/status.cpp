// The status report and the module-loading switch. Whether a module is loaded is judged from the
// memory map of the web server's main process, never from the snippets alone.
#include <fmt/format.h>

#include <charconv>

#include "internal/logging/logging.h"
#include "internal/supervisor/runner.h"
#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"

namespace vigil::supervisor {

namespace {

using logging::LogDebug;

// Splits at runs of blanks and tabs.
std::vector<std::string_view> Words(std::string_view s) {
  // The words are views into the argument, so the text behind it must outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Trailing blanks leave j equal to i at the end of the text; the test keeps an empty word out
    // of the list.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// cPanel's version output begins with its version: the leading digits of the first run of digits
// and dots must read as a number.
bool MajorVersionPrefix(std::string_view out) {
  // The pattern is compiled once, on first use. For "110.0 (build 17)" the run is "110.0", its
  // three leading digits give 110 and the result is true; for ".5 (build 1)" the run is ".5",
  // which has no leading digit, so the result is false.
  static const regex::RegexPtr re = regex::Regex::MustCompile(R"((?m)([0-9.]+))");
  std::vector<std::optional<std::string_view>> groups;
  if (!re->FindSubmatch(out, groups) || groups.size() < 2 || !groups[1]) return false;
  std::string_view run = *groups[1];
  size_t digits = 0;
  while (digits < run.size() && run[digits] >= '0' && run[digits] <= '9') ++digits;
  if (digits == 0) return false;
  uint64_t major = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + digits, major);
  // Also rejects a digit run too large for 64 bits, which from_chars reports as an error.
  return ec == std::errc() && ptr == run.data() + digits;
}

}  // namespace

// Treats the whole text as a single directive, so anything but blank space ahead of it, even a
// comment line, gives an empty result. A bare "load_module" fails too, because the prefix includes
// the blank that follows the word.
std::string ParseNginxLoadModule(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  constexpr std::string_view kPrefix = "load_module ";
  if (!t.starts_with(kPrefix)) return "";
  t.remove_prefix(kPrefix.size());
  if (t.ends_with(';')) t.remove_suffix(1);
  // The second trim handles blanks inside the directive: "load_module  /a/b.so ;" is " /a/b.so "
  // at this point.
  return std::string(base::TrimSpace(t));
}

// Takes the path from the first line that has a directive, a module name and a path; words after
// the path are ignored. The result is empty if there is no such line.
std::string ParseApacheLoadModule(std::string_view text) {
  std::string out;
  // A snippet is a few lines; one too long to read ends the search like the end of the text.
  (void)base::ScanLines(text, [&out](std::string_view line) {
    line = base::TrimSpace(line);
    if (!line.starts_with("LoadModule ")) return true;
    auto words = Words(line);
    // An incomplete directive is skipped, not treated as the end, so a later complete line still
    // counts.
    if (words.size() < 3) return true;
    out = std::string(words[2]);
    // Returning false stops the scan, which makes the first complete line win.
    return false;
  });
  return out;
}

// Looks up the first "key=value" line of an options file. The key is case-sensitive and must be
// followed directly by "=", while blanks around the line and the value are dropped: "  webserver=
// apache " yields "apache". An empty value is a success, unlike a missing key.
Result<std::string> ReadBuildOption(FileSystem& fs, const std::string& path, std::string_view key) {
  auto data = fs.ReadFile(path);
  if (!data) return Fail(data.error());
  std::optional<std::string> value;
  auto st = base::ScanLines(*data, [&](std::string_view line) {
    line = base::TrimSpace(line);
    // The length test comes first so that indexing at key.size() stays inside the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = std::string(base::TrimSpace(line.substr(key.size() + 1)));
      return false;
    }
    return true;
  });
  // Checked before the missing value, so that a line too long to scan is reported as such and not
  // as an absent key.
  if (!st) return Fail(st.error());
  if (!value) return Fail(fmt::format("key {} not found", base::GoQuote(key)));
  return *value;
}

// Only a failed environment detection makes the whole report fail. Later lookups that go wrong,
// such as a unit query or an unreadable snippet, just leave their part of the report out or false.
Result<StatusInfo> Runner::GetStatus() {
  LogDebug("supervisor: collecting status");
  auto env = DetectEnv();
  if (!env) return Fail(env.error());
  // One copy serves the whole report, so its config fields and the PXS flag come from the same
  // configuration.
  const Config cfg = ConfigCopy();
  StatusInfo info;
  info.config.edgeveil_enabled = cfg.EdgeveilEnabled;
  info.config.edgeveil_mode = cfg.EdgeveilMode;
  auto& p = info.platform;
  const bool proxy_expected = env->shouldProxyBeRunning();
  p.modularity_mode = env->mode;
  p.should_proxy_be_running = proxy_expected;
  p.is_cpanel = env->isCpanel;
  p.is_pxs_enabled = env->isPXSEnabled;
  p.is_pxs_being_enabled = IsPXSBeingEnabled(cfg);
  p.is_cw = env->isCloudways;
  p.is_force_tessark = env->isForceTessark;
  p.is_tessark4cpanel = env->isTessark4cPanel;
  p.is_cw_hybrid = env->isCloudwaysHybrid;
  p.is_redhat = env->isRedhat;
  p.has_apache = env->hasApache;
  p.module_load_enabled = env->isModuleLoadEnabled;
  p.modules_supported = IsApacheModuleSupported(*env);

  const std::string proxy(kProxyUnit);
  const std::string cache(kSSLCacheUnit);
  info.units[proxy] = {UnitActive(proxy), proxy_expected};
  const bool cache_active = UnitActive(cache);
  // The cache unit is expected only alongside the proxy; when the proxy is not expected, the panel
  // checks are skipped altogether.
  info.units[cache] = {cache_active, proxy_expected && SSLCacheUnitShouldRun()};
  // Web server units are listed only if the service manager knows them, and a failed query counts
  // as unknown. The two proxy units above are always listed. Exists gets the name with its suffix,
  // the other calls the bare name.
  if (auto nginx = systemd_->Exists("nginx.service"); nginx && *nginx) {
    info.units["nginx"] = {UnitActive("nginx"), env->isNginxMode()};
  }
  const std::string apache = ApacheUnit(*env);
  if (auto exists = systemd_->Exists(apache + ".service"); exists && *exists) {
    info.units[apache] = {UnitActive(apache), env->isApacheMode()};
  }

  info.module = CollectModuleStatus(*env);
  // All three conditions must hold: the mode alone does not prove that the web server has the
  // module in memory.
  p.active_engine = IsTessarkMode() && info.module.loaded && !info.module.configs.empty()
                        ? "zq-tessark"
                        : "modsec";
  info.daemon.log_level = base::AsciiLower(logging::LevelName(logging::LogGetLevel()));
  info.daemon.version = version_;
  return info;
}

// In a mode that is neither nginx nor Apache the record stays empty and no snippet is read.
StatusModule Runner::CollectModuleStatus(const Env& env) {
  if (env.isNginxMode()) return CollectNginxModuleStatus(env);
  if (env.isApacheMode()) return CollectApacheModuleStatus(env);
  return {};
}

StatusModule Runner::CollectNginxModuleStatus(const Env& env) {
  StatusModule m;
  for (const std::string* conf : {&env.nginxModuleConf, &env.nginxCheckerConf}) {
    if (Exists(*conf)) m.configs.push_back(*conf);
  }
  if (auto text = fs_->ReadFile(env.nginxModuleConf)) {
    std::string path = ParseNginxLoadModule(*text);
    if (!path.empty()) {
      // The path is used for the lookup before the next line moves it away; it is reported even
      // when the module is not mapped.
      m.loaded = IsModuleInProcMaps("nginx", path);
      m.module_path = std::move(path);
    }
  }
  return m;
}

StatusModule Runner::CollectApacheModuleStatus(const Env& env) {
  StatusModule m;
  const std::string root = ApacheRoot();
  // With an empty root the names below would turn into paths such as "/conf.d/portcullis.conf" at
  // the top of the file system.
  if (root.empty()) return m;
  bool found = false;
  // The order sets the priority: each existing snippet is listed, but the module path comes from
  // the first one that yields a path. So portcullis wins over vigilcl within a directory, and
  // conf.d wins over mods-enabled.
  for (const char* rel : {"/conf.d/portcullis.conf", "/conf.d/vigilcl.conf",
                          "/mods-enabled/portcullis.conf", "/mods-enabled/vigilcl.conf"}) {
    const std::string path = root + rel;
    if (!Exists(path)) continue;
    m.configs.push_back(path);
    if (found) continue;
    if (auto text = fs_->ReadFile(path)) {
      std::string module = ParseApacheLoadModule(*text);
      if (!module.empty()) {
        found = true;
        m.module_path = std::move(module);
      }
    }
  }
  if (found) m.loaded = IsModuleInProcMaps(ApacheUnit(env), m.module_path);
  return m;
}

// Looks for the path as plain text in the memory map of the unit's main process. A relative path
// such as "modules/mod_x.so" therefore matches a mapped file whose full path contains it. Failure
// to get the process ID or to read the map counts as not loaded.
bool Runner::IsModuleInProcMaps(const std::string& unit, const std::string& path) {
  auto pid = systemd_->MainPID(unit);
  if (!pid) {
    logging::LogWarning("supervisor: dbus get-property {}.MainPID -> err={}", unit, pid.error());
    return false;
  }
  // systemd reports 0 when the unit has no main process, so there is no map to read.
  if (*pid == 0) return false;
  auto maps = fs_->ReadFile(fmt::format("{}/{}/maps", settings_.procDir, *pid));
  return maps && maps->find(path) != std::string::npos;
}

// Tries cPanel, then Plesk, then DirectAdmin, and stops at the first that says yes.
bool Runner::SSLCacheUnitShouldRun() {
  if (cmd_.cpanelV.ok() && MajorVersionPrefix(cmd_.cpanelV.out)) return true;
  // A failing nginx manager still counts if it says nginx is not installed, since the tool itself
  // answered. Lowering the case lets "Not Installed" match.
  if (cmd_.pleskNginxmng.ok() ||
      base::AsciiLower(cmd_.pleskNginxmng.out).find("not installed") != std::string::npos) {
    return true;
  }
  // A plain "nginx" value is not in the accepted list and gives false, as does a missing options
  // file.
  auto server = ReadBuildOption(*fs_, settings_.directAdminOptions, "webserver");
  return server && (*server == "apache" || *server == "litespeed" || *server == "nginx_apache" ||
                    *server == "openlitespeed");
}

// Succeeds only when the switch and the process map agree; either mismatch is returned as an error
// whose text says which way they differ.
Result<std::string> Runner::ModuleLoadingStatus() {
  auto env = DetectEnv();
  if (!env) return Fail(env.error());
  if (env->isStandaloneMode()) return Fail("Command not applicable in standalone mode.");
  const bool loaded = CollectModuleStatus(*env).loaded;
  if (env->isModuleLoadEnabled) {
    if (loaded) return std::string("OK: Module loading is enabled and module is loaded.");
    return Fail("Module loading is enabled, but module is not loaded.");
  }
  if (!loaded) return std::string("OK: Module loading is disabled and module is not loaded.");
  return Fail("Module loading is disabled, but module is loaded.");
}

// Changes the switch file and nothing else. If the module is still mapped after "disable" is
// written, ModuleLoadingStatus reports a mismatch until the web server's map changes. The mutex
// keeps the write apart from other operations that hold it.
Status Runner::ModuleLoadingSet(std::string_view value) {
  std::lock_guard ops(ops_mu_);
  return fs_->WriteFile(settings_.moduleLoadingFile, std::string(value) + "\n", 0644);
}

}  // namespace vigil::supervisor
