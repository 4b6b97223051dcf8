#pragma once

#include <string>

namespace vigil::supervisor {

// What the web-server integration needs of one pass's configuration.
struct Config {
  bool EdgeveilEnabled = false;
  std::string EdgeveilMode;
  std::string PXSStatePath;
  std::string ModeFlagPath;
  std::string IntegrationConfPath;
  std::string FeatureFlagsPath;
  bool EdgeveilUseFeatureFlags = false;
};

}  // namespace vigil::supervisor
