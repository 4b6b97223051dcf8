#pragma once

#include <cstdint>
#include <string>

namespace vigil::captcha_defender {

// The captcha flood detector's settings for one pass.
struct Config {
  std::string AgentSockPath;
  int64_t MaxCount = 0;
  int64_t TTL = 0;
  int64_t TimeFrame = 0;
};

}  // namespace vigil::captcha_defender
