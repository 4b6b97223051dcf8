#pragma once

#include <memory>
#include <string>

#include "internal/file_watch/file_watch.h"
#include "internal/modsecurity/config.h"
#include "pkg/base/error.h"

// The request server's interface to the rule engine: builds the engine from the rule files and
// runs request and log messages through transactions.
namespace vigil::modsecurity {

class RulesChecker {
 public:
  virtual ~RulesChecker() = default;
  // Builds a new engine instance; a rule-file or directive failure carries kIgnorableInit.
  virtual Status Init(const std::string& daemon_version) = 0;
  // Stops new transactions from opening; open ones run on.
  virtual void Close() = 0;
  // Closes the process-wide persistent-collection store (once, on a stop signal).
  virtual Status ClosePersistentStorage() = 0;
};

// The rule checker over the pass's rule paths and file watcher, not yet initialised.
std::shared_ptr<RulesChecker> NewRulesChecker(const Config& config,
                                              std::shared_ptr<file_watch::IFileWatcher> watcher);

}  // namespace vigil::modsecurity
