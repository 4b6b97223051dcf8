#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"

// YAML stage rules: conditions on a request that skip the IP verdict, the rule engine or both.
namespace vigil::yamlrules {

class Engine {
 public:
  virtual ~Engine() = default;
  // Reads the rule directory again and swaps the rule set in atomically.
  virtual void Reload() = 0;
};

std::shared_ptr<Engine> NewEngine(const std::string& rules_dir);

}  // namespace vigil::yamlrules
