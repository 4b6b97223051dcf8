// Test harness for the unit manager: a private dbus-daemon of the system type listening in a
// temporary directory, and the project's fake systemd manager (fake_systemd.cpp) on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace bustest {

// Temporary directories, files and child processes come from the shared end-to-end harness.
using vigil::e2e::Process;
using vigil::e2e::ReadFile;
using vigil::e2e::TempDir;
using vigil::e2e::WriteFile;

// Polls `cond` every few milliseconds until it holds or the timeout passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return vigil::e2e::WaitUntil(cond, timeout);
}

class PrivateBus {
 public:
  explicit PrivateBus(std::string dir);
  bool Start();
  void Stop();
  std::string address() const { return "unix:path=" + dir_ + "/bus"; }

 private:
  std::string dir_;
  Process daemon_;
};

// The fake manager; its script and call log live in `dir`.
class FakeManager {
 public:
  FakeManager(std::string address, std::string dir);
  // Replaces the script (JSON, see fake_systemd.cpp); the fake reads it on its next call.
  void SetScript(const std::string& json);
  bool Start();
  void Stop();
  std::vector<std::string> Calls() const;
  void ClearCalls();
  const std::string& log_path() const { return log_; }

 private:
  std::string address_, dir_, script_, log_, ready_;
  Process process_;
};

}  // namespace bustest
