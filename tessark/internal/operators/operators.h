#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tessark/internal/operators/dns.h"
#include "tessark/plugin.h"
#include "tessark/registry.h"

// The rule engine's operators, registered under their exact names. Register(Registry&) from
// tessark/registry.h uses the defaults below; tests and embedders pass their own settings.
namespace tessark::operators {

struct Settings {
  // How long rbl waits for its lookups.
  std::chrono::milliseconds rbl_timeout{500};
  // The block-list resolver; nullptr means c-ares with the system configuration.
  std::shared_ptr<const Resolver> resolver;
  // How long inspectFile lets its program run.
  std::chrono::milliseconds inspect_timeout{10000};
};

void Register(Registry& registry, const Settings& settings);

// Where list-file warnings go (a line too long in a pmFromFile or ipMatchFromFile list). The
// default writes the line to standard error; the daemon routes it to its log.
void SetWarningSink(std::function<void(std::string_view message)> sink);

// Reads an operator's data file: an absolute name directly; a relative one from each rule
// directory in turn, moving on only when the file does not exist there. An empty directory entry
// (rules given inline) means the working directory. Errors: "empty dirs" without directories,
// else the read error (the last one when every directory failed).
vigil::Result<std::string> LoadFromFile(std::string_view name, const std::vector<std::string>& dirs,
                                        const FileSystem& root);

}  // namespace tessark::operators
