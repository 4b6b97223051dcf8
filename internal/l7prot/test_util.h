/*
 * Gives each test its own directory and points the process-wide log and statistics collector at
 * objects the test can inspect. SetUp prepares the directories, then the logs, then the collector;
 * TearDown undoes this before the fixture and its collector are destroyed. Because log and
 * collector are shared by the whole process, tests built on this fixture must not run side by side
 * in one process.
 */
#pragma once

// Shared pieces of the rate limiter's tests: a temporary directory, captured log files, a
// recording statistics collector and a request view with the fields the limiter reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/stat/collector.h"
#include "internal/wraps/wrapped_request.h"

namespace vigil::l7prot::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log looks the same as one
// without entries.
inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts what the limiter reports.
class RecordingStats final : public stat::StatCollector {
 public:
  void AddL7ProtTriggered() override { ++triggered; }
  void AddUamTriggered() override {}
  void Run() override {}
  void SetTessarkProcessLogDelay(std::chrono::nanoseconds, bool) override {}
  void SetTessarkProcessRequestDelay(std::chrono::nanoseconds, bool) override {}
  // Counts every report besides keeping the latest value, so a test can notice a repeated report
  // that changes nothing.
  void SetL7ProtEnabled(bool e) override {
    enabled_reports.fetch_add(1);
    enabled = e;
  }
  // The measured time is dropped; only the number of successes and failures is kept.
  void SetL7ProtMatchDelay(std::chrono::nanoseconds, bool success) override {
    (success ? delays_ok : delays_failed).fetch_add(1);
  }
  void SetNetworkDelay(std::chrono::nanoseconds, bool) override {}
  void SetUamEnabled(bool) override {}
  void SetVerdictDelay(std::chrono::nanoseconds, bool) override {}
  void SetYamlEvaluateDelay(std::chrono::nanoseconds) override {}
  void Stop() override {}

  // Atomic, so that reports from several threads are counted without a lock.
  std::atomic<int> triggered{0};
  std::atomic<int> enabled_reports{0};
  std::atomic<bool> enabled{false};
  std::atomic<int> delays_ok{0};
  std::atomic<int> delays_failed{0};
};

// A request with a client address, a real address and a host.
class FakeRequest final : public wraps::WrappedRequest {
 public:
  // The real address comes first and the client address defaults to loopback, so a test that mixes
  // them up sees a different address.
  FakeRequest(std::string real_ip, std::string host, std::string ip = "127.0.0.1")
      : ip_(std::move(ip)), real_ip_(std::move(real_ip)), host_(std::move(host)) {}
  std::string_view GetHeaderValue(std::string_view) const override { return {}; }
  std::string_view GetHost() const override { return host_; }
  std::string_view GetIp() const override { return ip_; }
  std::string_view GetRealIp() const override { return real_ip_; }
  int32_t GetServerPort() const override { return 80; }
  std::string_view GetUa() const override { return "ua"; }
  std::string_view GetUid() const override { return {}; }
  std::string_view GetUnparsedUri() const override { return "/x"; }
  std::string_view GetUri() const override { return "/x"; }
  std::string_view GetUrl() const override { return "http://h/x"; }
  bool IsLegacyMode() const override { return false; }

 private:
  // The getters return views into these strings, so the request must outlive whatever holds such a
  // view.
  std::string ip_, real_ip_, host_;
};

// A fresh directory per test with captured error and access logs at TRACE, and the recording
// collector installed.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running in parallel apart, and the test name separates
    // tests within one process.
    dir_ = fs::temp_directory_path() /
           ("vigil-l7-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a directory under the same name, whose store would otherwise be
    // reopened.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "cache");
    // A failure here ends SetUp early, and the test body is then skipped.
    ASSERT_TRUE(logging::LogInitialize("trace", false, (dir_ / "access.log").string(),
                                       (dir_ / "errors.log").string())
                    .has_value());
    // The collector receives a pointer to a member of the fixture, so TearDown has to reset it
    // before the fixture goes away.
    stat::InstallForTest(&stats_);
  }
  void TearDown() override {
    (void)logging::LogInitialize("info", true, "", "");
    stat::ResetForTest();
    // Comes last, after logging has been switched away from the files in this directory.
    fs::remove_all(dir_);
  }
  std::string ErrorLog() const { return ReadText(dir_ / "errors.log"); }
  std::string AccessLog() const { return ReadText(dir_ / "access.log"); }
  static int Count(const std::string& text, std::string_view needle) {
    int n = 0;
    // Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in
    // "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  fs::path dir_;
  RecordingStats stats_;
};

}  // namespace vigil::l7prot::testing
