#pragma once

// Fakes of the supervisor's collaborators shared by its tests and benchmark: a recording unit
// manager, a scripted command runner and an in-memory file system with directories and symbolic
// links.
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/supervisor/runner.h"

namespace vigil::supervisor::fakes {

// Units are named as the supervisor names them ("nginx", "kelvara-edgeveil"); `existing` holds
// the names with their ".service" suffix, as Exists is asked.
class FakeSystemd final : public SystemdManager {
 public:
  void Close() override { ++closed; }
  Result<bool> Exists(const std::string& unit) override { return existing.contains(unit); }
  Result<bool> IsActive(const std::string& unit) override { return active.contains(unit); }
  Result<int> MainPID(const std::string& unit) override {
    auto it = pids.find(unit);
    return it == pids.end() ? 0 : it->second;
  }
  Status Open() override {
    if (fail_open) return Fail("dbus: no bus");
    return {};
  }
  Status Reload(const std::string& unit) override { return Job("Reload", unit, true); }
  Status Restart(const std::string& unit) override { return Job("Restart", unit, true); }
  Status Start(const std::string& unit) override { return Job("Start", unit, true); }
  Status Stop(const std::string& unit) override { return Job("Stop", unit, false); }

  bool fail_open = false;
  int closed = 0;
  std::set<std::string> active;
  std::set<std::string> existing;
  std::map<std::string, int> pids;
  // "Start kelvara-edgeveil" -> the failure that job reports.
  std::set<std::string> failing;
  // Unit jobs in call order: "Start kelvara-edgeveil", "Reload nginx", ...
  std::vector<std::string> calls;

 private:
  Status Job(const std::string& op, const std::string& unit, bool activates) {
    const std::string key = op + " " + unit;
    calls.push_back(key);
    if (failing.contains(key)) return Fail(op + " unit " + unit + " (after 1 attempts): failed");
    if (activates) {
      active.insert(unit);
    } else {
      active.erase(unit);
    }
    return {};
  }
};

// Programs answer from a table keyed by "name arg arg" (a queue of answers first, when one is
// scripted); anything else fails to start.
class FakeCommands final : public CommandRunner {
 public:
  CmdResult Run(const std::string& name, const std::vector<std::string>& args) override {
    std::string key = name;
    for (const auto& a : args) key += " " + a;
    calls.push_back(key);
    if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
      CmdResult r = q->second.front();
      q->second.pop_front();
      return r;
    }
    if (auto it = table.find(key); it != table.end()) return it->second;
    return {"", Fail("exec: \"" + name + "\": executable file not found in $PATH")};
  }
  size_t Count(const std::string& key) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == key;
    return n;
  }
  std::map<std::string, CmdResult> table;
  std::map<std::string, std::deque<CmdResult>> queued;
  std::vector<std::string> calls;
};

inline CmdResult Ok(std::string out = "") { return {std::move(out), {}}; }
inline CmdResult Failed(std::string out = "") { return {std::move(out), Fail("exit status 1")}; }

// A directory exists when it is listed in `dirs` or holds a file or link. Exists does not follow
// links (a dangling link exists); ReadFile and WriteFile do.
class MemFS final : public FileSystem {
 public:
  Result<bool> Exists(const std::string& path) override {
    exists.push_back(path);
    if (files.contains(path) || links.contains(path) || IsDir(path)) return true;
    return false;
  }
  Result<std::string> ReadFile(const std::string& path) override {
    reads.push_back(path);
    auto it = files.find(Resolve(path));
    if (it == files.end()) return Fail(Error::Path("open", path, ENOENT));
    return it->second;
  }
  Status Remove(const std::string& path) override {
    removes.push_back(path);
    if (failing_removes.contains(path)) return Fail(Error::Path("remove", path, EACCES));
    if (links.erase(path) || files.erase(path) || dirs.erase(path)) return {};
    return Fail(Error::Path("remove", path, ENOENT));
  }
  Status Symlink(const std::string& oldname, const std::string& newname) override {
    if (files.contains(newname) || links.contains(newname)) {
      return Fail(Error::Path("symlink " + oldname, newname, EEXIST));
    }
    links[newname] = oldname;
    return {};
  }
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    const std::string target = Resolve(path);
    writes.push_back(path + "=" + std::string(data) + "@" + std::to_string(mode));
    if (failing_writes.contains(path)) return Fail(Error::Path("open", path, EACCES));
    if (strict_dirs && !IsDir(Parent(target))) return Fail(Error::Path("open", path, ENOENT));
    files[target] = std::string(data);
    return {};
  }

  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;  // link -> target
  std::set<std::string> dirs;
  std::set<std::string> failing_writes;
  std::set<std::string> failing_removes;
  bool strict_dirs = false;
  std::vector<std::string> exists;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> removes;

 private:
  static std::string Parent(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos || pos == 0 ? "/" : path.substr(0, pos);
  }
  bool IsDir(const std::string& path) const {
    if (dirs.contains(path)) return true;
    const std::string prefix = path + "/";
    auto under = [&](const auto& m) {
      auto it = m.lower_bound(prefix);
      return it != m.end() && it->first.starts_with(prefix);
    };
    auto it = dirs.lower_bound(prefix);
    return under(files) || under(links) || (it != dirs.end() && it->starts_with(prefix));
  }
  std::string Resolve(std::string path) const {
    for (int i = 0; i < 8; ++i) {
      auto it = links.find(path);
      if (it == links.end()) break;
      path = it->second;
    }
    return path;
  }
};

inline constexpr char kState[] = "/var/lib/proxyswap/state";
inline constexpr char kSetupStatus[] = "/var/lib/proxyswap/setup_status";
inline constexpr char kModeFlag[] = "/usr/share/kelvara-edgeveil/modularity_mode";
inline constexpr char kIntegration[] = "/etc/sysconfig/kelvara/integration.conf";
inline constexpr char kFlags[] = "/var/kelvara/feature_flags.json";
inline constexpr char kModuleLoading[] = "/test/module_loading";

inline Config BaseConfig() {
  Config c;
  c.EdgeveilEnabled = true;
  c.PXSStatePath = kState;
  c.ModeFlagPath = kModeFlag;
  c.IntegrationConfPath = kIntegration;
  c.FeatureFlagsPath = kFlags;
  c.EdgeveilUseFeatureFlags = true;
  return c;
}

// A host assembled from the three fakes; Start builds and opens the supervisor.
struct Host {
  std::shared_ptr<FakeSystemd> systemd = std::make_shared<FakeSystemd>();
  std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
  std::shared_ptr<MemFS> fs = std::make_shared<MemFS>();
  std::unique_ptr<Runner> runner;

  void WithApache(const std::string& root = "/etc/apache2") {
    commands->table["which apachectl"] = Ok("/usr/sbin/apachectl\n");
    commands->table["/usr/sbin/apachectl -V"] =
        Ok("Server version: Apache/2.4.62\n -D HTTPD_ROOT=\"" + root + "\"\n");
    commands->table["/usr/sbin/apachectl configtest"] = Ok("Syntax OK\n");
  }
  void WithCpanel() { fs->files["/usr/local/cpanel/cpanel"] = ""; }
  void WithCloudwaysHostname() {
    commands->table["hostname -f"] = Ok("server-123.cloudwaysapps.com\n");
  }
  // nginx 1.24.0 with the module files and snippet directories of a plain host.
  void WithNginx() {
    commands->table["nginx -v"] = Ok("nginx version: nginx/1.24.0\n");
    commands->table["nginx -t"] =
        Ok("nginx: configuration file /etc/nginx/nginx.conf test is successful\n");
    fs->files["/usr/share/kelvara-edgeveil/modules/ngx_http_portcullis_module_1.24.0.so"] = "ELF";
    fs->files["/usr/share/kelvara-edgeveil/modules/ngx_http_vigil_module_1.24.0.so"] = "ELF";
    fs->dirs.insert("/etc/nginx/modules-enabled");
    fs->dirs.insert("/etc/nginx/conf.d");
  }
  // Debian's Apache layout (mods-available and mods-enabled, no conf.d) with both sources.
  void WithApacheSources() {
    fs->dirs.insert("/etc/apache2/mods-available");
    fs->dirs.insert("/etc/apache2/mods-enabled");
    fs->files["/usr/share/kelvara-edgeveil/vigilcl.conf"] =
        "LoadModule vigilcl_module /usr/lib/apache2/modules/mod_vigilcl.so\n";
    fs->files["/usr/share/kelvara-edgeveil/portcullis.conf"] =
        "LoadModule portcullis_module /usr/lib/apache2/modules/mod_portcullis.so\n";
  }
  Runner& Start(const Config& cfg = BaseConfig()) {
    PlatformSettings s;
    s.moduleLoadingFile = kModuleLoading;
    runner = std::make_unique<Runner>(systemd, commands, fs, "1.46.0", s);
    if (!runner->Open()) std::abort();  // the fake manager opens unless told to fail
    runner->Update(cfg);
    return *runner;
  }
};

}  // namespace vigil::supervisor::fakes
