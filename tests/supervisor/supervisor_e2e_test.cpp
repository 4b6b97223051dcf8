// The daemon manages real web-server configurations under its relocation root (VIGILD_ROOT):
// inside a private mount namespace the root's /etc/nginx and /etc/apache2 are mounted over the
// host's and a tmpfs over /run, so the real `nginx -t` and `apachectl configtest` read what the
// supervisor writes and nothing on the host changes. Units are served by the fake systemd manager
// on a private bus.
//
// Each test re-executes this binary under `unshare -m` and runs its body there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/supervisor/bus_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bustest::ReadFile;
using bustest::WaitFor;
using bustest::WriteFile;

constexpr char kNsEnv[] = "VIGIL_SUPERVISOR_E2E_NS";
constexpr char kModuleConf[] = "/etc/nginx/modules-enabled/40-kelvara-port-cullis.conf";
constexpr char kCheckerConf[] = "/etc/nginx/conf.d/kelvara-port-cullis.conf";
constexpr char kShare[] = "/usr/share/kelvara-edgeveil";
constexpr char kEnabled[] = "/etc/apache2/mods-enabled/";
constexpr char kAvailable[] = "/etc/apache2/mods-available/";

bool InNamespace() { return std::getenv(kNsEnv) != nullptr; }

// Runs the current test again in a private mount namespace and reports its outcome here.
void RunInNamespace() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mount namespaces refused here";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  bustest::TempDir out_dir;
  const std::string out = out_dir.path() + "/child.out";
  bustest::Process child;
  const std::string self = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(child.Start({"/usr/bin/unshare", "-m", "--propagation", "private", self, filter}, out,
                          {std::string(kNsEnv) + "=1"}));
  int status = -1;
  const bool ended =
      WaitFor([&] { return waitpid(child.pid(), &status, WNOHANG) == child.pid(); }, 170s);
  if (!ended) {
    kill(child.pid(), SIGKILL);
    waitpid(child.pid(), &status, 0);
  }
  const std::string text = ReadFile(out);
  if (text.find("[  SKIPPED ]") != std::string::npos &&
      text.find("[  PASSED  ] 0") != std::string::npos) {
    GTEST_SKIP() << text;
  }
  EXPECT_TRUE(ended) << "timed out\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

// Re-executes in the namespace unless already there.
#define IN_PRIVATE_MOUNTS() \
  if (!InNamespace()) {     \
    RunInNamespace();       \
    return;                 \
  }

bool Mount(const std::string& src, const std::string& dst, const char* type, unsigned long flags,
           const std::string& data = "") {
  if (mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0) {
    return true;
  }
  ADD_FAILURE() << "mount " << src << " on " << dst << ": " << strerror(errno);
  return false;
}

struct CmdOut {
  std::string out;
  int code = -1;
};

CmdOut Shell(const std::string& cmd) {
  CmdOut r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The status code of a GET to 127.0.0.1:port, 0 on failure.
int HttpStatus(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  char buf[64] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 12) return 0;
  return std::atoi(buf + 9);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// The private platform: mounts, the bus with the fake manager, the daemon's demo configuration.
class Platform {
 public:
  Platform() : bus_(dir_.path()), fake_(bus_.address(), dir_.path()) {}

  ~Platform() {
    daemon_.Stop();
    if (nginx_pid_ > 0) {
      kill(nginx_pid_, SIGQUIT);
      WaitFor([this] { return kill(nginx_pid_, 0) != 0; }, 10s);
      kill(nginx_pid_, SIGKILL);
    }
    fake_.Stop();
    bus_.Stop();
  }

  const std::string& dir() const { return dir_.path(); }
  std::string demo() const { return dir_.path() + "/demo"; }
  bustest::FakeManager& fake() { return fake_; }

  // The demo configuration with its relocation root (VIGILD_ROOT): the supervisor reads and
  // writes the platform there. The root's web-server directories are mounted over /etc/nginx and
  // /etc/apache2 so that the real `nginx -t` and `apachectl configtest` read what it writes;
  // /usr/local under the root gets a cPanel marker when asked.
  bool Prepare(bool cpanel) {
    const char* source = std::getenv("VIGIL_SOURCE_DIR");
    if (source == nullptr) {
      ADD_FAILURE() << "VIGIL_SOURCE_DIR is not set";
      return false;
    }
    if (auto r = Shell(std::string(source) + "/scripts/demo-config " + demo()); r.code != 0) {
      ADD_FAILURE() << "demo-config: " << r.out;
      return false;
    }
    // The demo switches module loading off; these tests manage the web servers.
    fs::remove(Host("/usr/share/kelvara-edgeveil/module_loading"));
    fs::create_directories(Host("/etc/nginx/modules-enabled"));
    fs::create_directories(Host("/etc/nginx/conf.d"));
    fs::create_directories(dir() + "/nginx-tmp");
    if (auto cp = Shell("cp -a /etc/apache2 " + Host("/etc/apache2")); cp.code != 0) {
      ADD_FAILURE() << "copy of /etc/apache2: " << cp.out;
      return false;
    }
    if (!Mount(Host("/etc/nginx"), "/etc/nginx", nullptr, MS_BIND) ||
        !Mount(Host("/etc/apache2"), "/etc/apache2", nullptr, MS_BIND) ||
        !Mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")) {
      return false;
    }
    // apachectl keeps its lock directory under /var/lock, which is /run/lock.
    fs::create_directories("/run/lock");
    chmod("/run/lock", 01777);
    fs::create_directories(Host("/usr/share/kelvara-edgeveil/modules"));
    if (cpanel) {
      fs::create_directories(Host("/usr/local/cpanel"));
      WriteFile(Host("/usr/local/cpanel/cpanel"), "#!/bin/sh\necho '110.0 (build 17)'\n");
      chmod(Host("/usr/local/cpanel/cpanel").c_str(), 0755);
    }
    if (!bus_.Start() || !fake_.Start()) {
      ADD_FAILURE() << "private bus or fake manager did not start";
      return false;
    }
    // The daemon sees systemd (under its relocated root) and reaches it on the private bus.
    fs::create_directories(Host("/run/systemd/system"));
    return true;
  }

  // A host path as the relocated daemon sees it.
  std::string Host(std::string_view path) const { return demo() + "/root" + std::string(path); }

  void Agent(const std::string& yaml) { WriteFile(demo() + "/agent/merged.config", yaml); }
  void Proxyswap(const std::string& state) { WriteFile(demo() + "/lib/proxyswap-state", state); }
  void FeatureFlags(const std::string& json) {
    WriteFile(demo() + "/etc/feature_flags.json", json);
  }

  bool StartNginx(int port) {
    const std::string d = dir();
    WriteFile(
        "/etc/nginx/nginx.conf",
        "user nobody nogroup;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/nginx-error.log info;\ninclude /etc/nginx/modules-enabled/*.conf;\n"
            "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " +
            d + "/nginx-tmp/body;\n  proxy_temp_path " + d +
            "/nginx-tmp/proxy;\n  fastcgi_temp_path " + d +
            "/nginx-tmp/fastcgi;\n"
            "  uwsgi_temp_path " +
            d + "/nginx-tmp/uwsgi;\n  scgi_temp_path " + d +
            "/nginx-tmp/scgi;\n  include /etc/nginx/conf.d/*.conf;\n  server { listen 127.0.0.1:" +
            std::to_string(port) + "; location / { return 200 \"ok\\n\"; } }\n}\n");
    auto r = Shell("/usr/sbin/nginx");
    if (r.code != 0) {
      ADD_FAILURE() << r.out;
      return false;
    }
    if (!WaitFor([&] { return !ReadFile(d + "/nginx.pid").empty(); })) return false;
    nginx_pid_ = std::atoi(ReadFile(d + "/nginx.pid").c_str());
    return nginx_pid_ > 0;
  }
  pid_t nginx_pid() const { return nginx_pid_; }

  bool StartDaemon() {
    const std::string log = demo() + "/daemon.out";
    if (!daemon_.Start(
            {VIGIL_DAEMON_BINARY, "-f", demo() + "/vigild.conf", "-log2stdout", "-loglevel",
             "debug"},
            log,
            {"VIGILD_ROOT=" + demo() + "/root", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address(),
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"})) {
      return false;
    }
    return WaitFor([&] { return fs::exists(demo() + "/run/waf.sock") || !daemon_.Running(); },
                   60s) &&
           daemon_.Running();
  }
  std::string DaemonLog() const { return ReadFile(demo() + "/daemon.out"); }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&] { return DaemonLog().find(text) != std::string::npos; }, timeout);
  }

  CmdOut Cli(const std::string& args) {
    return Shell("VIGILD_ROOT=" + demo() + "/root " + VIGIL_CLI_BINARY + " " + args);
  }
  nlohmann::json Status() {
    auto r = Cli("status");
    EXPECT_EQ(r.code, 0) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  bool WaitCall(const std::string& call, size_t times, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&] { return Count(fake_.Calls(), call) >= times; }, timeout);
  }

 private:
  bustest::TempDir dir_;
  bustest::PrivateBus bus_;
  bustest::FakeManager fake_;
  bustest::Process daemon_;
  pid_t nginx_pid_ = -1;
};

bool MapsContain(pid_t pid, const std::string& path) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(path) != std::string::npos;
}

TEST(SupervisorE2E, NginxSnippetInstalledRolledBackSwitchedAndPurged) {
  IN_PRIVATE_MOUNTS();
  if (!fs::exists(VIGIL_NGINX_PORTCULLIS_SO)) GTEST_SKIP() << "nginx access checker not built";
  Platform p;
  ASSERT_TRUE(p.Prepare(false));
  const std::string module =
      p.Host(kShare) + "/modules/ngx_http_portcullis_module_" VIGIL_NGINX_VERSION ".so";
  // A broken module file first: the snippet passes the test before and fails after.
  WriteFile(module, "not a shared object\n");
  const std::string pidfile = p.dir() + "/nginx.pid";
  const std::string hup = "kill -HUP $(cat " + pidfile + ")";
  const nlohmann::json script = {{"units",
                                  {{"nginx.service",
                                    {{"active", "active"},
                                     {"pidfile", pidfile},
                                     {"exec", {{"reload", hup}, {"restart", hup}}}}},
                                   {"kelvara-edgeveil.service", {{"active", "inactive"}}}}}};
  p.fake().SetScript(script.dump());
  const int port = FreePort();
  ASSERT_TRUE(p.StartNginx(port)) << ReadFile(p.dir() + "/nginx-error.log");
  const pid_t master = p.nginx_pid();

  // The demo configuration puts the proxyswap state "on": nginx mode.
  ASSERT_TRUE(p.StartDaemon()) << p.DaemonLog();
  ASSERT_TRUE(p.WaitLog("supervisor: nginx config test failed, rolling back")) << p.DaemonLog();
  EXPECT_FALSE(fs::exists(p.Host(kModuleConf)));
  EXPECT_FALSE(fs::exists(p.Host(kCheckerConf)));
  EXPECT_FALSE(Contains(p.fake().Calls(), "ReloadUnit nginx.service replace"));
  EXPECT_EQ(kill(master, 0), 0) << "nginx keeps running on its old configuration";
  EXPECT_EQ(HttpStatus(port), 200);

  // The real module: installed, tested, nginx reloaded and the module mapped in its master.
  fs::copy_file(VIGIL_NGINX_PORTCULLIS_SO, module, fs::copy_options::overwrite_existing);
  ASSERT_EQ(p.Cli("reload").code, 0);
  ASSERT_TRUE(p.WaitCall("ReloadUnit nginx.service replace", 1)) << p.DaemonLog();
  ASSERT_TRUE(WaitFor([&] { return MapsContain(master, module); }))
      << ReadFile(p.dir() + "/nginx-error.log");
  EXPECT_EQ(ReadFile(p.Host(kModuleConf)), "load_module " + module + ";");
  EXPECT_EQ(ReadFile(p.Host(kCheckerConf)),
            "portcullis unix:/var/run/kelvara/libiplists-daemon.sock;");
  EXPECT_EQ(HttpStatus(port), 200);
  auto st = p.Status();
  EXPECT_EQ(st["platform"]["modularity_mode"], "nginx");
  EXPECT_EQ(st["platform"]["active_engine"], "zq-tessark");
  EXPECT_EQ(st["module"]["loaded"], true);
  EXPECT_EQ(st["module"]["module_path"], module);
  EXPECT_EQ(st["module"]["configs"], (nlohmann::json{p.Host(kModuleConf), p.Host(kCheckerConf)}));
  EXPECT_EQ(st["units"]["nginx"], (nlohmann::json{{"active", true}, {"expected", true}}));
  auto ml = p.Cli("module-loading status");
  EXPECT_EQ(ml.out, "OK: Module loading is enabled and module is loaded.\n");
  EXPECT_EQ(ml.code, 0);

  // Module loading switched off: the file is written, the snippets go and nginx unloads it.
  ASSERT_EQ(p.Cli("module-loading disable").code, 0);
  const std::string switch_file = p.Host("/usr/share/kelvara-edgeveil/module_loading");
  EXPECT_EQ(ReadFile(switch_file), "disable\n");
  struct stat sb;
  ASSERT_EQ(stat(switch_file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_TRUE(p.WaitCall("ReloadUnit nginx.service replace", 2)) << p.DaemonLog();
  EXPECT_FALSE(fs::exists(p.Host(kModuleConf)));
  ASSERT_TRUE(WaitFor([&] { return !MapsContain(master, module); }));
  st = p.Status();
  EXPECT_EQ(st["platform"]["module_load_enabled"], false);
  EXPECT_EQ(st["module"]["loaded"], false);
  EXPECT_EQ(st["module"]["configs"], nlohmann::json::array());
  ml = p.Cli("module-loading status");
  EXPECT_EQ(ml.out, "OK: Module loading is disabled and module is not loaded.\n");

  // Back on, then purged: every snippet removed, nginx restarted, the proxy stopped.
  ASSERT_EQ(p.Cli("module-loading enable").code, 0);
  ASSERT_TRUE(p.WaitCall("ReloadUnit nginx.service replace", 3)) << p.DaemonLog();
  ASSERT_TRUE(fs::exists(p.Host(kModuleConf)));
  auto purge = p.Cli("purge");
  EXPECT_EQ(purge.code, 0);
  EXPECT_EQ(purge.out, "");
  EXPECT_FALSE(fs::exists(p.Host(kModuleConf)));
  EXPECT_FALSE(fs::exists(p.Host(kCheckerConf)));
  const auto calls = p.fake().Calls();
  EXPECT_TRUE(Contains(calls, "RestartUnit nginx.service replace"));
  EXPECT_TRUE(Contains(calls, "StopUnit kelvara-edgeveil.service replace"));
  EXPECT_EQ(kill(master, 0), 0);
}

// The Apache snippets of a cPanel host on Debian's layout: the access checker in module mode,
// then the connector once the rule-engine flag is set, each with the action codes' unit jobs.
TEST(SupervisorE2E, ApacheSnippetsFollowTheActionCodes) {
  IN_PRIVATE_MOUNTS();
  Platform p;
  ASSERT_TRUE(p.Prepare(true));
  const std::string vigilcl_so = VIGIL_APACHE_VIGILCL_SO;
  const std::string portcullis_so = VIGIL_APACHE_PORTCULLIS_SO;
  const std::string unique_id = "/usr/lib/apache2/modules/mod_unique_id.so";
  // Without the project's Apache modules in this build, modules of Debian's Apache stand in.
  const std::string vigilcl_source = fs::exists(vigilcl_so)
                                         ? "LoadModule vigilcl_module " + vigilcl_so +
                                               "\n<IfModule !unique_id_module>\n"
                                               "  LoadModule unique_id_module " +
                                               unique_id + "\n</IfModule>\n"
                                         : "LoadModule unique_id_module " + unique_id + "\n";
  const std::string portcullis_source =
      fs::exists(portcullis_so)
          ? "LoadModule portcullis_module " + portcullis_so + "\n"
          : "LoadModule remoteip_module /usr/lib/apache2/modules/mod_remoteip.so\n";
  WriteFile(p.Host(kShare) + "/vigilcl.conf", vigilcl_source);
  WriteFile(p.Host(kShare) + "/portcullis.conf", portcullis_source);
  p.fake().SetScript(R"({"units": {
      "apache2.service": {"active": "active"},
      "kelvara-edgeveil.service": {"active": "inactive"},
      "kelvara-edgeveil-ssl-cache.service": {"active": "inactive"}}})");
  p.Proxyswap("off\n");
  p.Agent("EDGEVEIL:\n  enable: true\n  mode: module\n  use_feature_flags: true\n");
  p.FeatureFlags(R"({"flags": []})");

  const std::string enabled = p.Host(kEnabled);
  const std::string available = p.Host(kAvailable);
  ASSERT_TRUE(p.StartDaemon()) << p.DaemonLog();
  // A new snippet: restart (code 2); the proxy is expected and started.
  ASSERT_TRUE(p.WaitCall("RestartUnit apache2.service replace", 1)) << p.DaemonLog();
  EXPECT_EQ(fs::read_symlink(enabled + "portcullis.conf"), available + "portcullis.conf");
  EXPECT_EQ(ReadFile(enabled + "portcullis.conf"), portcullis_source);
  EXPECT_TRUE(Contains(p.fake().Calls(), "StartUnit kelvara-edgeveil.service replace"));
  auto st = p.Status();
  EXPECT_EQ(st["platform"]["modularity_mode"], "apache");
  EXPECT_EQ(st["platform"]["is_cpanel"], true);
  EXPECT_EQ(st["module"]["configs"], (nlohmann::json{enabled + "portcullis.conf"}));
  EXPECT_EQ(st["units"]["apache2"], (nlohmann::json{{"active", true}, {"expected", true}}));
  EXPECT_EQ(st["units"]["kelvara-edgeveil-ssl-cache"]["expected"], true) << "cPanel 110";

  // The rule engine for cPanel's Apache: the connector replaces the checker everywhere (code 2).
  p.FeatureFlags(R"({"flags": ["tessark_for_cpanel_apache"]})");
  ASSERT_EQ(p.Cli("reload").code, 0);
  ASSERT_TRUE(p.WaitCall("RestartUnit apache2.service replace", 2)) << p.DaemonLog();
  EXPECT_EQ(fs::read_symlink(enabled + "vigilcl.conf"), available + "vigilcl.conf");
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled + "portcullis.conf")));
  EXPECT_FALSE(fs::exists(available + "portcullis.conf"));

  // A changed source: rewritten in place and Apache reloaded (code 1).
  WriteFile(p.Host(kShare) + "/vigilcl.conf", vigilcl_source + "# v2\n");
  ASSERT_EQ(p.Cli("reload").code, 0);
  ASSERT_TRUE(p.WaitCall("ReloadUnit apache2.service replace", 1)) << p.DaemonLog();
  EXPECT_EQ(ReadFile(enabled + "vigilcl.conf"), vigilcl_source + "# v2\n");

  // A snippet that fails the test after it was installed is removed; Apache is left alone.
  WriteFile(p.Host(kShare) + "/vigilcl.conf",
            "LoadModule vigilcl_module /nonexistent/mod_vigilcl.so\n");
  const auto before = p.fake().Calls();
  ASSERT_EQ(p.Cli("reload").code, 0);
  ASSERT_TRUE(p.WaitLog("supervisor: apache config test failed, rolling back")) << p.DaemonLog();
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled + "vigilcl.conf")));
  EXPECT_EQ(Count(p.fake().Calls(), "RestartUnit apache2.service replace"),
            Count(before, "RestartUnit apache2.service replace"));
  EXPECT_EQ(Count(p.fake().Calls(), "ReloadUnit apache2.service replace"),
            Count(before, "ReloadUnit apache2.service replace"));
  EXPECT_EQ(Shell("apachectl configtest").code, 0) << "Apache's configuration stays valid";

  // Purge: nothing of ours stays enabled; the active Apache is restarted, the proxy stopped.
  WriteFile(p.Host(kShare) + "/vigilcl.conf", vigilcl_source);
  ASSERT_EQ(p.Cli("reload").code, 0);
  ASSERT_TRUE(p.WaitCall("RestartUnit apache2.service replace", 3)) << p.DaemonLog();
  ASSERT_TRUE(fs::exists(enabled + "vigilcl.conf"));
  const size_t restarts = Count(p.fake().Calls(), "RestartUnit apache2.service replace");
  EXPECT_EQ(p.Cli("purge").code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled + "vigilcl.conf")));
  EXPECT_TRUE(fs::exists(available + "vigilcl.conf")) << "the mods-available copy stays";
  EXPECT_EQ(Count(p.fake().Calls(), "RestartUnit apache2.service replace"), restarts + 1);
  EXPECT_TRUE(Contains(p.fake().Calls(), "StopUnit kelvara-edgeveil.service replace"));
}

}  // namespace
