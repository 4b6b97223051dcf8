#pragma once

#include <atomic>
#include <optional>
#include <string>

// The test binary's error log (at TRACE), read back by the tests.
namespace vigil::uam::testing {

std::string ReadLog();
// The log file itself.
std::string LogPath();
// Forgets what the log holds so far.
void ClearLog();
// What the service reported to the statistics collector, which the binary installs.
struct UamStats {
  std::atomic<int> triggered{0};
  std::atomic<int> enabled_reports{0};
  std::atomic<bool> enabled{false};
};
UamStats& Stats();

// A fresh temporary directory for one test.
std::string TempDir(const std::string& name);

}  // namespace vigil::uam::testing
