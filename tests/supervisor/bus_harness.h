// Test harness for the unit manager: a private dbus-daemon of the system type listening in a
// temporary directory, and the project's fake systemd manager (fake_systemd.cpp) on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bustest {

// Polls `cond` every few milliseconds until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child program with its output in a file; stopped with SIGTERM (SIGKILL after 5 s).
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // `env` entries ("NAME=value") are added to this process's environment.
  bool Start(const std::vector<std::string>& argv, const std::string& output,
             const std::vector<std::string>& env = {});
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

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
