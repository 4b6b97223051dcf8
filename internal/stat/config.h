#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vigil::stat {

// The statistics collector's settings, taken once on the first pass.
struct Config {
  std::string StatSendUrl;
  int64_t StatSendInterval = 600;  // seconds
  std::string TokenPath;
  std::vector<int64_t> DelayMetricSlots;  // milliseconds
  bool InsecureSkipVerify = false;
  std::chrono::nanoseconds SendTimeout{0};  // 0: the collector's own default
};

}  // namespace vigil::stat
