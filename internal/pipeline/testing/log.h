#pragma once

// One errors log for a whole test binary, at TRACE, read back by its tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"

namespace vigil::pipeline::testing {

class LogEnvironment : public ::testing::Environment {
 public:
  static std::filesystem::path& Dir() {
    static std::filesystem::path dir;
    return dir;
  }
  static std::string Path() { return (Dir() / "errors.log").string(); }
  void SetUp() override {
    Dir() = std::filesystem::temp_directory_path() / ("vigil-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir());
    ASSERT_TRUE(logging::LogInitialize("trace", false, (Dir() / "access.log").string(), Path()));
    stat::Stop();  // a collector that records nothing
  }
  void TearDown() override { std::filesystem::remove_all(Dir()); }
};

inline std::string ReadLog() {
  std::ifstream in(LogEnvironment::Path());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Logged(const std::string& line) { return ReadLog().find(line) != std::string::npos; }

}  // namespace vigil::pipeline::testing
