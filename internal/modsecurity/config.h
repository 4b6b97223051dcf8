#pragma once

#include <string>

namespace vigil::modsecurity {

// The rule checker's rule and filter file paths for one pass.
struct Config {
  std::string RulesPath;
  std::string AppSpecificRulePath;
  std::string DisabledIdsRulePath;
};

}  // namespace vigil::modsecurity
