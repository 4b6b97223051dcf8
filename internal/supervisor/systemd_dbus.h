#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/supervisor/runner.h"

// The supervisor's unit manager over systemd's D-Bus API: unit jobs queued in mode "replace" and
// waited for until the manager reports their result (three attempts, a pause between them, one
// reset of a unit that hit its start limit), unit properties, and a fresh connection when the
// bus went away. One thread owns the connection; callers post their calls to it and wait with
// their own deadline. On a host not booted with systemd every operation is a logged no-op.
namespace vigil::supervisor {

struct DBusSystemdOptions {
  // Its presence says the host was booted with systemd. Empty: "/run/systemd/system" (under
  // VIGILD_ROOT when that is set, so that demos never touch the host's units).
  std::string booted_dir;
  // A bus address such as "unix:path=/x/bus"; empty: the system bus ($DBUS_SYSTEM_BUS_ADDRESS or
  // its default).
  std::string bus_address;
  // Deadline of one operation, all its attempts included.
  std::chrono::milliseconds op_timeout{90'000};
  // Pause between two attempts of a unit job.
  std::chrono::milliseconds retry_pause{3'000};
};

std::shared_ptr<SystemdManager> NewDBusSystemd(DBusSystemdOptions options = {});

}  // namespace vigil::supervisor
