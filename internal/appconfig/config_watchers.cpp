/*
 * Registers three file watches that call `reload` when watched content really differs from what
 * was last seen. Each block takes a baseline and hands the watcher a callback that re-reads the
 * file, compares, stores the new value and reloads. The proxy-swap block also calls the agent
 * between comparing and storing. Setup stops at the first watch that cannot be registered and
 * returns its error.
 */
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/agent_comm/agent_comm.h"
#include "internal/appconfig/appconfig.h"
#include "internal/logging/logging.h"
#include "internal/supervisor/supervisor.h"

namespace vigil::appconfig {

namespace {

using logging::LogDebug;
using logging::LogTrace;
using logging::LogWarning;

// Unreadable files count as empty content.
std::string ReadOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The callbacks hold copies of the paths and of `reload`, not references into `config`, because
// they can run after this function has returned.
Status RunConfigWatchers(const Config& config, file_watch::IFileWatcher& watcher,
                         std::function<void()> reload) {
  // Agent configuration: reload only on a real difference. Each watcher's remembered state is
  // touched only by its own callback, which never runs twice at once.
  {
    // The shared_ptr lets copies of the callback update one baseline. It starts from `config`, not
    // from a new read, so an edit made since that was loaded still shows as a difference at the
    // next event.
    auto state = std::make_shared<AgentConfig>(config.Agent);
    std::string path = config.KelvarConfigPath;
    auto st = watcher.WatchFiles(file_watch::kActionBlocking,
                                 [state, path, reload] {
                                   auto fresh = ReadAgentConfig(path);
                                   // A broken file leaves the baseline alone: after content A, a
                                   // broken edit and A again, the last step finds no difference
                                   // and does not reload.
                                   if (!fresh) {
                                     LogDebug("Agent config '{}' is broken, skipping reload", path);
                                     return;
                                   }
                                   auto [equal, diff] = state->Diff(*fresh);
                                   if (equal) return;
                                   LogTrace("Agent config '{}' updated: {}", path, diff);
                                   *state = *fresh;
                                   reload();
                                 },
                                 {path});
    if (!st) return st;
  }
  // Proxy-swap state: tell the agent, then reload, only when the content changes.
  {
    auto state = std::make_shared<std::string>(ReadOrEmpty(config.ProxyswapStatePath));
    std::string path = config.ProxyswapStatePath;
    std::string rpc = config.RpcSockPath;
    auto st = watcher.WatchFiles(
        file_watch::kActionNone,
        [state, path, rpc, reload] {
          std::string fresh = ReadOrEmpty(path);
          if (fresh == *state) return;
          LogDebug("PXS state '{}' updated: '{}' -> '{}'.", path, *state, fresh);
          // The baseline moves only after this call succeeds. On failure the old value stays, so
          // the next event with the same content differs again and repeats the call.
          if (auto r = agent_comm::CallRpcCommand(rpc, "switch-max-webserver"); !r) {
            LogWarning("failed to call rpc command 'switch-max-webserver': {}", r.error());
            return;
          }
          *state = fresh;
          reload();
        },
        {path});
    if (!st) return st;
  }
  // Integration file: reload when the web-server type changes.
  {
    std::string path = config.IntegrationConfPath;
    // Only the parsed type is kept, so edits that leave it unchanged do not reload.
    auto state = std::make_shared<std::string>(supervisor::ParseWebServerType(ReadOrEmpty(path)));
    auto st = watcher.WatchFiles(
        file_watch::kActionBlocking,
        [state, path, reload] {
          std::string fresh = supervisor::ParseWebServerType(ReadOrEmpty(path));
          if (fresh == *state) return;
          LogDebug("Integration conf '{}' updated: '{}' -> '{}'.", path, *state, fresh);
          *state = fresh;
          reload();
        },
        {path});
    if (!st) return st;
  }
  return {};
}

}  // namespace vigil::appconfig
