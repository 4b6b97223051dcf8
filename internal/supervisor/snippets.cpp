// The web servers' module snippets: the nginx load_module and checker snippets and the Apache
// snippets copied from the fronting proxy's package, each guarded by the web server's own
// configuration test before and after a change.
#include <fmt/format.h>

#include "internal/logging/logging.h"
#include "internal/supervisor/runner.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"

namespace vigil::supervisor {

namespace {

using logging::LogDebug;
using logging::LogWarning;

// The checker snippet always names the daemon's default WAF socket and challenge check path:
// the web servers are set up for the packaged defaults, whatever the local configuration says.
constexpr std::string_view kCheckerLine =
    "portcullis unix:/var/run/kelvara/libiplists-daemon.sock;";
// Added to the checker snippet just on cPanel with proxyswap; other hosts get the socket line
// alone.
constexpr std::string_view kDefaultCheckPath = "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1";

// Each name is both the source name in the share directory and the installed name. PutApacheConf
// installs one and removes the other. RemoveApacheConf spells the same names out in its own list,
// so a change here has to be made there too.
constexpr std::string_view kVigilclConf = "vigilcl.conf";
constexpr std::string_view kPortcullisConf = "portcullis.conf";

}  // namespace

void WarnRemovalFailed(const Error& err) { LogWarning("supervisor: {}", err); }

// Returns the value from the first line that has both HTTPD_ROOT and an equals sign, or an empty
// string. A line with the name but no equals sign is passed over. For example, -D
// HTTPD_ROOT="/etc/httpd" gives /etc/httpd.
std::string ParseApacheRoot(std::string_view text) {
  size_t start = 0;
  // The bound includes the size so that empty text is still handled as one empty line. After the
  // last line start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find("HTTPD_ROOT") != std::string_view::npos) {
      auto eq = line.find('=');
      if (eq != std::string_view::npos) {
        // Trimming comes before the quotes are stripped; a trailing space would otherwise hide the
        // closing quote.
        std::string_view v = base::TrimSpace(line.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
      }
    }
    start = end + 1;
  }
  return "";
}

// Reads the output kept from opening and runs nothing. A failed probe is an error, but output
// without a three-number version is a success with an empty string: nginx/1.24.0 gives 1.24.0,
// nginx/1.24 gives "".
Result<std::string> Runner::GetNginxVersion() const {
  if (!cmd_.nginxV.ok()) return Fail(Error::Wrap("nginx -v failed", cmd_.nginxV.err.error()));
  // Compiled on first use and then shared by later calls.
  static const regex::RegexPtr re = regex::Regex::MustCompile(R"((\d+\.\d+\.\d+))");
  std::vector<std::optional<std::string_view>> groups;
  if (!re->FindSubmatch(cmd_.nginxV.out, groups) || groups.size() < 2 || !groups[1]) return "";
  return std::string(*groups[1]);
}

// The root the host's apachectl reports, under the relocation root like every other host path.
std::string Runner::ApacheRoot() const {
  if (!cmd_.apachectlV.ok()) return "";
  std::string root = ParseApacheRoot(cmd_.apachectlV.out);
  // An unknown root must stay empty. Joined with root_ it could look like a real path, and the
  // callers test for empty to skip their work.
  if (root.empty()) return root;
  return root_ + root;
}

// Returns true when the file was written. A file that cannot be read, such as a missing one,
// counts as different. The result matters beyond this call, since it decides whether nginx is
// tested again and reloaded.
Result<bool> Runner::WriteIfChanged(const std::string& path, std::string_view content) {
  if (auto old = fs_->ReadFile(path); old && *old == content) return false;
  if (auto st = fs_->WriteFile(path, content, 0644); !st) return Fail(st.error());
  return true;
}

// Returns whether a snippet changed. Version, module file, directories and the configuration test
// are all checked before the first write, so a refusal leaves both snippets as they were.
Result<bool> Runner::PutNginxConf(const Env& env) {
  // Handled before the version lookup, so that removal still works when nginx -v has failed.
  if (!env.isModuleLoadEnabled) {
    LogDebug("supervisor: module loading disabled, removing nginx config instead");
    return RemoveNginxConfig(env);
  }
  auto version = GetNginxVersion();
  if (!version) {
    LogDebug("supervisor: nginx version not found, skipping nginx config");
    return Fail(version.error());
  }
  std::string file;
  // The forced rule engine is asked first and wins over the cPanel case. For version 1.24.0 the
  // three names are ngx_http_vigil_module_1.24.0.so, ngx_http_vigil_module.so and
  // ngx_http_portcullis_module_1.24.0.so.
  if (env.isForceTessark) {
    file = fmt::format("ngx_http_vigil_module_{}.so", *version);
  } else if (env.isPXSEnabled && env.isCpanel) {
    file = "ngx_http_vigil_module.so";
  } else {
    file = fmt::format("ngx_http_portcullis_module_{}.so", *version);
  }
  const std::string module_path = env.ourModulesDir + "/" + file;
  LogDebug("supervisor: nginx module path: {}", module_path);
  // nginx loads a dynamic module only if it was built for its version, so there is no fallback to
  // another file. An empty version also ends here, with a name such as
  // ngx_http_portcullis_module_.so.
  if (!Exists(module_path)) {
    return Failf("unable to find nginx module for version '{}' in '{}'", *version, module_path);
  }
  // Both directories are checked up front, so that a missing second one does not leave the first
  // snippet installed alone.
  for (const std::string* conf : {&env.nginxModuleConf, &env.nginxCheckerConf}) {
    if (!Exists(base::DirOf(*conf)))
      return Failf("unable to find directory for config '{}'", *conf);
  }
  // Only a configuration that passes now is touched, so a failure afterwards is ours.
  if (auto pre = Run("nginx", {"-t"}); !pre.ok()) {
    return Fail(Error::Wrap("invalid nginx config before installing module", pre.err.error()));
  }
  // The text is compared byte for byte with the installed file, so any change in its format causes
  // a rewrite and a reload on existing hosts.
  std::string checker(kCheckerLine);
  if (env.isCpanel && env.isPXSEnabled) {
    checker += fmt::format("\nportcullis_pass_uri {};", kDefaultCheckPath);
  }
  auto module_written =
      WriteIfChanged(env.nginxModuleConf, fmt::format("load_module {};", module_path));
  if (!module_written) return Fail(module_written.error());
  if (*module_written) LogDebug("supervisor: wrote nginx module config {}", env.nginxModuleConf);
  auto checker_written = WriteIfChanged(env.nginxCheckerConf, checker);
  if (!checker_written) return Fail(checker_written.error());
  if (*checker_written) LogDebug("supervisor: wrote nginx checker config {}", env.nginxCheckerConf);
  // Both writes have already run at this point, so the short circuit cannot skip the second one.
  return *module_written || *checker_written;
}

// Returns true when at least one snippet was removed. Missing files are skipped, so a repeated
// call gives false. The first failure ends the loop and leaves the later file in place.
Result<bool> Runner::RemoveNginxConfig(const Env& env) {
  bool removed = false;
  for (const std::string* conf : {&env.nginxModuleConf, &env.nginxCheckerConf}) {
    if (conf->empty() || !Exists(*conf)) continue;
    LogDebug("supervisor: removing nginx config {}", *conf);
    if (auto st = fs_->Remove(*conf); !st) {
      return Fail(Error::Wrap(fmt::format("failed to remove nginx config {}", *conf), st.error()));
    }
    removed = true;
  }
  return removed;
}

// Changes the snippets and then makes nginx use them. False means that nothing changed and nothing
// was reloaded; true covers writes, removals and a change that was rolled back.
Result<bool> Runner::InstallNginxConf(const Env& env) {
  auto changed = PutNginxConf(env);
  if (!changed) return changed;
  if (!*changed) return false;
  if (env.isCpanel && env.isPXSEnabled) {
    // cPanel's nginx package rebuilds and applies its configuration itself.
    LogDebug("supervisor: installed nginx config, running ea-nginx config --all");
    (void)Run(settings_.eaNginxScript, {"config", "--all"});
    return true;
  }
  // This runs after a removal as well, because the rest of the configuration may still use
  // directives of the module that is gone.
  if (auto post = Run("nginx", {"-t"}); !post.ok()) {
    // nginx is not reloaded, so it keeps the configuration that passed the test before.
    LogWarning("supervisor: nginx config test failed, rolling back: {}", post.err.error());
    // Rolling back deletes both snippets; it does not bring back their earlier content.
    if (auto removed = RemoveNginxConfig(env); !removed) WarnRemovalFailed(removed.error());
    return true;
  }
  LogDebug("supervisor: installed nginx config, reloading");
  SafeReload("nginx");
  return true;
}

// Changes files only and returns the strongest action they call for. The caller passes that code
// to ApplyApacheConfChange, which tests the result and acts on the unit.
Result<int> Runner::PutApacheConf(const Env& env) {
  if (!env.isModuleLoadEnabled) {
    LogDebug("supervisor: module loading disabled, removing apache config instead");
    return RemoveApacheConf(env);
  }
  if (!IsApacheModuleSupported(env)) {
    LogDebug("supervisor: apache module not supported, skipping apache config");
    return kApacheNothing;
  }
  // Hosts that run the rule engine in Apache get vigilcl.conf, the others portcullis.conf. The
  // opposite name is remembered so that a switch between them can clean up.
  const bool connector = env.isTessark4cPanel || env.isCloudwaysHybrid;
  const std::string name(connector ? kVigilclConf : kPortcullisConf);
  const std::string opposite(connector ? kPortcullisConf : kVigilclConf);
  // Read before the root is looked up, so a missing source is an error even on a host whose Apache
  // root is unknown.
  auto content = fs_->ReadFile(settings_.edgeveilShareDir + "/" + name);
  if (!content) return Fail(Error::Wrap(fmt::format("reading {} source", name), content.error()));
  const std::string root = ApacheRoot();
  if (root.empty()) {
    LogDebug("supervisor: apache root not found, skipping apache config");
    return kApacheNothing;
  }
  if (auto pre = Run(cmd_.whichApachectl.out, {"configtest"}); !pre.ok()) {
    return Fail(Error::Wrap("invalid apache config before installing module", pre.err.error()));
  }
  Result<int> installed;
  if (env.isRedhat) {
    const std::string path = root + "/conf.d/" + name;
    LogDebug("supervisor: installing apache config to {} (redhat)", path);
    installed = InstallApacheConfTo(path, *content);
  } else {
    installed = InstallApacheConfDebian(root, name, *content);
  }
  if (!installed) return installed;
  int action = *installed;
  // The opposite snippet can be in any of these directories, whichever one the new snippet went
  // to. Because mods-available comes first, the link in mods-enabled may have lost its target by
  // its turn, and Exists has to report it all the same.
  for (const char* dir : {"/conf.d/", "/mods-available/", "/mods-enabled/"}) {
    const std::string path = root + dir + opposite;
    if (!Exists(path)) continue;
    LogDebug("supervisor: removing opposite apache config {}", path);
    if (auto st = fs_->Remove(path); !st) {
      LogWarning("supervisor: failed to remove opposite apache config {}: {}", path, st.error());
    }
    // Relies on kApacheRestart being the largest code. It applies even when the removal failed and
    // was just logged.
    action = std::max(action, kApacheRestart);
  }
  return action;
}

// A file that was not there before means a newly loaded module, which needs a restart; changed
// content of an existing one needs just a reload.
Result<int> Runner::InstallApacheConfTo(const std::string& path, std::string_view content) {
  auto old = fs_->ReadFile(path);
  if (old && *old == content) return kApacheNothing;
  if (auto st = fs_->WriteFile(path, content, 0644); !st) return Fail(st.error());
  return old ? kApacheReload : kApacheRestart;
}

// Takes the first layout that fits: conf.d, then mods-available with a link in mods-enabled, then
// mods-enabled alone. If none fits, nothing is installed and that is no error.
Result<int> Runner::InstallApacheConfDebian(const std::string& root, const std::string& name,
                                            std::string_view content) {
  if (Exists(root + "/conf.d")) {
    const std::string path = root + "/conf.d/" + name;
    LogDebug("supervisor: installing apache config to {} (debian conf.d)", path);
    return InstallApacheConfTo(path, content);
  }
  const std::string available = root + "/mods-available/" + name;
  const std::string enabled = root + "/mods-enabled/" + name;
  if (Exists(root + "/mods-available") && Exists(root + "/mods-enabled")) {
    // Reads through the link, so the comparison is with the content Apache loads.
    auto old = fs_->ReadFile(enabled);
    if (old && *old == content) return kApacheNothing;
    LogDebug("supervisor: installing apache config via symlink {} -> {}", available, enabled);
    // The target is written before the link is made, so a new link never points at a missing file.
    if (auto st = fs_->WriteFile(available, content, 0644); !st) return Fail(st.error());
    (void)fs_->Remove(enabled);
    // A link cannot be created over an existing name, which is why the old entry is removed first.
    // That removal may find nothing, so its result is ignored; an entry that stayed makes this
    // call fail.
    if (auto st = fs_->Symlink(available, enabled); !st) return Fail(st.error());
    return old ? kApacheReload : kApacheRestart;
  }
  if (Exists(root + "/mods-enabled")) {
    LogDebug("supervisor: installing apache config to {} (debian mods-enabled)", enabled);
    return InstallApacheConfTo(enabled, content);
  }
  return kApacheNothing;
}

// Goes through both snippet names, so it works whichever one was installed. Any removal asks for a
// restart, since a reload does not unload the module.
Result<int> Runner::RemoveApacheConf(const Env&) {
  const std::string root = ApacheRoot();
  if (root.empty()) return kApacheNothing;
  int action = kApacheNothing;
  // The copies in mods-available stay: without their link in mods-enabled they are not loaded.
  for (const char* rel : {"/conf.d/portcullis.conf", "/conf.d/vigilcl.conf",
                          "/mods-enabled/portcullis.conf", "/mods-enabled/vigilcl.conf"}) {
    const std::string path = root + rel;
    if (!Exists(path)) continue;
    LogDebug("supervisor: removing apache config {}", path);
    if (auto st = fs_->Remove(path); !st) {
      return Fail(Error::Wrap(fmt::format("failed to remove apache config {}", path), st.error()));
    }
    action = kApacheRestart;
  }
  return action;
}

// The configuration test runs whatever the action is. On failure the snippets are removed and the
// unit is left alone, so the running Apache keeps what it has loaded.
void Runner::ApplyApacheConfChange(const Env& env, int action) {
  if (!cmd_.whichApachectl.out.empty()) {
    if (auto post = Run(cmd_.whichApachectl.out, {"configtest"}); !post.ok()) {
      LogWarning("supervisor: apache config test failed, rolling back: {}", post.err.error());
      if (auto removed = RemoveApacheConf(env); !removed) WarnRemovalFailed(removed.error());
      return;
    }
  }
  ApplyApacheAction(ApacheUnit(env), action);
}

// systemd refuses to reload an inactive unit, while a restart also starts it.
void Runner::SafeReload(const std::string& unit) {
  if (UnitActive(unit)) return FireUnitJob(UnitJob::kReload, unit);
  LogDebug("supervisor: unit {} not active, using restart instead of reload", unit);
  FireUnitJob(UnitJob::kRestart, unit);
}

void Runner::ApplyApacheAction(const std::string& unit, int action) {
  if (action == kApacheReload) return SafeReload(unit);
  if (action == kApacheRestart) {
    LogDebug("supervisor: apache module load/unload requires full restart of {}", unit);
    FireUnitJob(UnitJob::kRestart, unit);
  }
}

// Outside Red Hat the unit name is looked up; a failed lookup counts as absent and gives apache2.
std::string Runner::ApacheUnit(const Env& env) {
  if (env.isRedhat) return "httpd";
  auto exists = systemd_->Exists("httpd.service");
  return exists && *exists ? "httpd" : "apache2";
}

// A failed query counts as inactive, which makes SafeReload choose a restart.
bool Runner::UnitActive(std::string_view unit) {
  auto active = systemd_->IsActive(std::string(unit));
  return active && *active;
}

Status Runner::RunUnitJob(UnitJob job, std::string_view name) {
  const std::string unit(name);
  switch (job) {
    case UnitJob::kStart:
      return systemd_->Start(unit);
    case UnitJob::kStop:
      return systemd_->Stop(unit);
    case UnitJob::kReload:
      return systemd_->Reload(unit);
    case UnitJob::kRestart:
      return systemd_->Restart(unit);
  }
  return {};
}

// For callers that cannot act on a failure: it is logged with the verb of the job and not
// returned.
void Runner::FireUnitJob(UnitJob job, std::string_view unit) {
  auto st = RunUnitJob(job, unit);
  if (st) return;
  switch (job) {
    case UnitJob::kStart:
      return LogWarning("supervisor: failed to start unit {}: {}", unit, st.error());
    case UnitJob::kStop:
      return LogWarning("supervisor: failed to stop unit {}: {}", unit, st.error());
    case UnitJob::kReload:
      return LogWarning("supervisor: failed to reload unit {}: {}", unit, st.error());
    case UnitJob::kRestart:
      return LogWarning("supervisor: failed to restart unit {}: {}", unit, st.error());
  }
}

}  // namespace vigil::supervisor
