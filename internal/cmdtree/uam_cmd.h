#pragma once

#include <memory>
#include <string>

#include "internal/cmdtree/command.h"

// The `uam` command group: attack-mode rules, counters and switches, managed through the
// attack-mode service's own HTTP API on its Unix socket, as the administrator.
namespace vigil::cmdtree {

// The group over one API client for the socket at `socket_path`.
std::unique_ptr<Command> UamCmd(const std::string& socket_path);

}  // namespace vigil::cmdtree
