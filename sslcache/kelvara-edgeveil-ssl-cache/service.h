#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "sslcache/fsys/fsys.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/logger.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"

// The certificate cache service: waits for a hosting panel, then rebuilds the fronting proxy's
// certificate cache whenever the panel's files change.
namespace sslcache::app {

inline constexpr const char* kDefaultPidFile = "/var/run/kelvara-edgeveil-ssl-cache.pid";
inline constexpr const char* kProxyUser = "kelvara-edgeveil";

// A one-time announcement that the service must end, and the waits that end early on it.
class Stop {
 public:
  void Announce();
  bool Announced() const;
  // Waits for the duration or the announcement; true when announced.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool announced_ = false;
};

struct UserConfig {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Config {
  std::string trace;
  std::string pid_file = kDefaultPidFile;
  bool once = false;
  UserConfig user;
};

// The cache-file operations of a rebuild, one function each so that tests can make any step
// fail; each returns 0 or an errno value.
struct CacheFileOps {
  std::function<int(int fd, uid_t uid, gid_t gid)> chown;
  std::function<int(int fd, std::string_view data)> write;
  std::function<int(int fd)> close;
  std::function<int(const std::string& path, const fsys::Time& mtime)> chtimes;
  std::function<int(const std::string& from, const std::string& to)> rename;
  static CacheFileOps Real();
};

// Everything the service takes from the host; tests replace parts of it.
struct ServiceEnv {
  const fsys::FileSystem* fs = nullptr;  // panel files, with logical paths
  PanelEnv panel_env;
  std::string os_id;  // "ID" of the operating system's identity
  std::string cache_path;
  std::string manually_added_path;
  CacheFileOps ops = CacheFileOps::Real();
  UserConfig user;

  // The replaceable steps.
  std::function<std::unique_ptr<Panel>()> get_panel;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The timer: waits the duration or for the stop; true when stopped.
  std::function<bool(Stop&, std::chrono::nanoseconds)> wait =
      [](Stop& s, std::chrono::nanoseconds d) { return s.WaitFor(d); };
  std::function<vigil::Result<size_t>(const Panel&, const fsys::Time&, const std::string&)>
      make_ssl_cache;
};

class Service {
 public:
  explicit Service(ServiceEnv env);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Probes for a panel every 30 seconds for at most 24 hours; nullptr after the stop or the
  // deadline.
  std::unique_ptr<Panel> WaitForPanel(Stop& stop);
  // Checks the panel at its interval (once with `once`) until the stop.
  void CacheUpdateLoop(const Panel& panel, bool once, Stop& stop);

  struct Update {
    fsys::Time last;  // the new last update time (unchanged after a failure or no change)
    std::optional<vigil::Error> error;
  };
  Update UpdateSSLCache(const fsys::Time& last, const Panel& panel);
  // Builds the cache from the panel's files and the hand-added certificates and puts it in place
  // atomically; returns the number of entries written.
  vigil::Result<size_t> MakeSSLCache(const Panel& panel, const fsys::Time& panel_time,
                                     const std::string& cache_path);
  // A certificate file's text, escaped for the cache: a regular file of at most
  // kMaxPemTextBytes that holds PEM certificates or private keys, or an error.
  vigil::Result<std::string> LoadCertForCache(const std::string& path) const;

  ServiceEnv& env() { return env_; }

 private:
  ServiceEnv env_;
};

// Everything the service mode needs to start.
struct StartEnv {
  std::string root;  // where the host's layout is found ("" in production)
  std::string program_name = "kelvara-edgeveil-ssl-cache";
  const fsys::FileSystem* fs = nullptr;
  CommandFactory commands;
  LoggingSetup logging;
  // Looks the proxy user up; empty uses the system user database (or root's passwd file).
  std::function<vigil::Result<UserConfig>(const std::string&)> get_user;
  // Adjusts the service before it runs; for tests.
  std::function<void(Service&)> prepare;
};

// The service mode: options, start-up, the wait for a panel and the update loop. Returns the
// exit status (0, 255 for a wrong option); fatal start failures end the process with status 1.
int RunSSLCache(const std::vector<std::string>& args, StartEnv start);

// Writes the process id (no line feed) to the file, mode 0644 less the umask.
vigil::Status WritePID(const std::string& path);

}  // namespace sslcache::app
