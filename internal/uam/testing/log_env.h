#pragma once

#include <string>

// The test binary's error log (at TRACE), read back by the tests.
namespace vigil::uam::testing {

std::string ReadLog();
// The log file itself.
std::string LogPath();
// Forgets what the log holds so far.
void ClearLog();
// A fresh temporary directory for one test.
std::string TempDir(const std::string& name);

}  // namespace vigil::uam::testing
