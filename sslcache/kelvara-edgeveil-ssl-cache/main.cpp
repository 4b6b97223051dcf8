// kelvara-edgeveil-ssl-cache: the certificate cache service, or, when run as "kvz-ssl-cache",
// the operators' command line for the same cache.
//
// The environment variable VIGILD_ROOT relocates every fixed path of the host (panel files and
// commands, the cache and its side files, the user database) below one directory, as for the
// daemon; demo and test runs use it.

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/base/path.h"
#include "sslcache/cli/cli.h"
#include "sslcache/fsys/fsys.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/service.h"
#include "sslcache/level/level.h"

int main(int argc, char** argv) {
  using namespace sslcache;
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(027);
  tzset();

  const std::string name(vigil::base::BaseOf(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* root_env = std::getenv("VIGILD_ROOT");
  std::string root = root_env != nullptr ? root_env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::unique_ptr<fsys::FileSystem> fs = fsys::NewOsFileSystem(root);
  std::string passwd = root.empty() ? "" : root + "/etc/passwd";

  if (name == "kvz-ssl-cache") {
    level::SetPrefix(false);
    app::PanelEnv panel_env;
    panel_env.fs = fs.get();
    panel_env.command = app::RealCommands(root);
    auto os_release = app::ReadOsRelease(*fs);
    std::unique_ptr<app::Panel> panel = app::GetPanel(panel_env, os_release["ID"]);

    cli::Options opts;
    opts.cache_path = root + kCachePath;
    opts.destinations_path = root + cli::kDestinationsPath;
    opts.manually_added_path = root + kManuallyAddedPath;
    opts.panel_managed = panel != nullptr && panel->Name() != "Generic";
    opts.get_user = [passwd](const std::string& user) { return cli::GetUser(user, passwd); };
    std::string systemctl = root + cli::kSystemctlPath;
    opts.restart = [systemctl] { return cli::RestartSSLCache(systemctl); };
    return cli::Main(args, std::move(opts));
  }

  app::StartEnv start;
  start.root = root;
  start.program_name = name;
  start.fs = fs.get();
  start.commands = app::RealCommands(root);
  start.logging.tag = name;
  if (!root.empty()) {
    for (auto& p : start.logging.syslog_paths) p = root + p;
  }
  start.get_user = [passwd](const std::string& user) -> vigil::Result<app::UserConfig> {
    auto ids = cli::GetUser(user, passwd);
    if (!ids) return std::unexpected(ids.error());
    return app::UserConfig{ids->uid, ids->gid};
  };
  return app::RunSSLCache(args, std::move(start));
}
