#pragma once

#include <memory>
#include <string>

#include "internal/msgmodsec/message.h"
#include "pkg/base/error.h"

// YAML stage rules: conditions on a request that skip the IP verdict, the rule engine or both.
namespace vigil::yamlrules {

// Which stages a request skips; both false changes nothing.
struct StageDecision {
  bool SkipVerdict = false;
  bool SkipTessark = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Reads the rule directory again and swaps the rule set in atomically.
  virtual void Reload() = 0;
  // The decision of the first matching rule for a request.
  virtual StageDecision Evaluate(const msgmodsec::RequestPhase& request) = 0;
  // Number of files in the current rule set (0 before the first load).
  virtual int RuleFileCount() const = 0;
};

// Builds the pass's engine for a rules directory; Reload loads it.
std::shared_ptr<Engine> NewEngine(const std::string& rules_dir);

}  // namespace vigil::yamlrules
