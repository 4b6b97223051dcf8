/*
 * Prepares the process for the tests and gives them access to what the service logged and
 * reported. A global test environment, registered during static initialization, sets the time
 * zone, a private directory, the log and the statistics collector before the first test runs. The
 * helpers below it work on the paths it sets, so they are of use only once it has run.
 */
#include "internal/uam/testing/log_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logging/logging.h"
#include "internal/stat/collector.h"
#include "internal/stat/stat.h"

namespace vigil::uam::testing {

namespace {

std::filesystem::path g_dir;
std::string g_log;
// Bytes of the log that ReadLog leaves out, moved forward by ClearLog.
size_t g_skip = 0;

// Records the attack-mode reports; everything else is dropped.
class RecordingCollector final : public stat::StatCollector {
 public:
  void AddL7ProtTriggered() override {}
  void AddUamTriggered() override { ++Stats().triggered; }
  void Run() override {}
  void SetTessarkProcessLogDelay(std::chrono::nanoseconds, bool) override {}
  void SetTessarkProcessRequestDelay(std::chrono::nanoseconds, bool) override {}
  void SetL7ProtEnabled(bool) override {}
  void SetL7ProtMatchDelay(std::chrono::nanoseconds, bool) override {}
  void SetNetworkDelay(std::chrono::nanoseconds, bool) override {}
  void SetUamEnabled(bool enabled) override {
    // Keeps the last value and the number of reports, so a test can also notice a repeated report
    // of the same value.
    Stats().enabled = enabled;
    ++Stats().enabled_reports;
  }
  void SetVerdictDelay(std::chrono::nanoseconds, bool) override {}
  void SetYamlEvaluateDelay(std::chrono::nanoseconds) override {}
  void Stop() override {}
};

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Local midnight decides the default counter window; pin the zone before any thread starts.
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id keeps test binaries running at the same time apart.
    g_dir = std::filesystem::temp_directory_path() / ("vigil-uam-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    g_log = (g_dir / "errors.log").string();
    ASSERT_TRUE(logging::LogInitialize("trace", false, (g_dir / "access.log").string(), g_log));
    // Static, because the collector is installed by pointer and must outlive this function.
    static RecordingCollector collector;
    stat::InstallForTest(&collector);
  }
  void TearDown() override { std::filesystem::remove_all(g_dir); }
};
// The framework takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string ReadAll() {
  std::ifstream in(g_log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ReadLog() {
  std::string all = ReadAll();
  // A log shorter than the mark is returned whole, as substr would throw for a start past the end.
  return g_skip <= all.size() ? all.substr(g_skip) : all;
}

// ClearLog does not touch these counts, so they carry over from one test to the next unless a test
// resets them.
UamStats& Stats() {
  static UamStats stats;
  return stats;
}

std::string LogPath() { return g_log; }

// The file stays as it is, since the logger still writes to it; only the starting point of ReadLog
// moves.
void ClearLog() { g_skip = ReadAll().size(); }

// Needs a running test, as there is no current test info outside one. The path looks like
// "UamStore.Counters.data", and leftovers of an earlier run of the same test are removed first.
std::string TempDir(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path p =
      g_dir / (std::string(info->test_suite_name()) + "." + info->name() + "." + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace vigil::uam::testing
