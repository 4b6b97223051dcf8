#pragma once

#include <memory>
#include <string>

#include "internal/cmdtree/command.h"
#include "internal/l7prot/l7prot.h"

// The `l7prot` command group: rate-limit rules, defaults and the service switch, worked on the
// process-wide rate-limit manager.
namespace vigil::cmdtree {

std::unique_ptr<Command> L7ProtCmd(std::shared_ptr<l7prot::Manager> manager);

// The indented JSON forms the group prints (no final newline).
std::string L7RuleJson(const l7prot::Rule& r);
std::string L7DefaultsJson(const l7prot::DefaultsSettings& d);

}  // namespace vigil::cmdtree
