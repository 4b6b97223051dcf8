#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/supervisor/config.h"
#include "internal/supervisor/status.h"
#include "pkg/base/error.h"

// The web-server integration: detects the hosting platform and the integration mode, manages the
// module snippets and the service units. One per process, called by the main loop and the
// control thread at the same time.
namespace vigil::supervisor {

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual Status Open() = 0;
  virtual void Close() = 0;
  virtual void Update(const Config& config) = 0;
  // Switches the integration on or off; calls `on_change` when the state changed.
  virtual Status ManageUnits(const std::function<void()>& on_change) = 0;
  virtual void Deactivate() = 0;
  virtual bool IsTessarkMode() = 0;
  // The runtime status for the `status` and `filters` commands; fails when the hosting
  // environment cannot be detected. (Named GetStatus: a member called Status would hide the
  // Status type inside every implementing class.)
  virtual Result<StatusInfo> GetStatus() = 0;
  virtual Status Purge() = 0;
  virtual Result<std::string> ModuleLoadingStatus() = 0;
  virtual Status ModuleLoadingSet(std::string_view value) = 0;
};

// The value of server_type in the section web_server of the integration file, or "" when the
// bytes do not parse or the key is absent.
std::string ParseWebServerType(std::string_view ini_bytes);

// The production supervisor: the real command runner, file system and unit manager over the
// system bus (probe commands and the bus connection opened by Open).
std::shared_ptr<Supervisor> NewSupervisor(std::string version);

}  // namespace vigil::supervisor
