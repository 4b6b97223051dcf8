#include "tests/supervisor/bus_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bustest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vigil-bus-XXXXXX";
  path_ = mkdtemp(tmpl);
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool Process::Start(const std::vector<std::string>& argv, const std::string& output,
                    const std::vector<std::string>& env) {
  Stop();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return true;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitFor([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

PrivateBus::PrivateBus(std::string dir) : dir_(std::move(dir)) {
  // A system-type bus that lets every local user own any name and send anything.
  WriteFile(dir_ + "/bus.conf",
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
                dir_ + R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)");
}

bool PrivateBus::Start() {
  std::error_code ec;
  fs::remove(dir_ + "/bus", ec);
  if (!daemon_.Start({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                      "--nopidfile"},
                     dir_ + "/dbus-daemon.out")) {
    return false;
  }
  return WaitFor([this] { return fs::exists(dir_ + "/bus") || !daemon_.Running(); }) &&
         daemon_.Running();
}

void PrivateBus::Stop() { daemon_.Stop(); }

FakeManager::FakeManager(std::string address, std::string dir)
    : address_(std::move(address)),
      dir_(std::move(dir)),
      script_(dir_ + "/systemd.json"),
      log_(dir_ + "/systemd.calls"),
      ready_(dir_ + "/systemd.ready") {
  SetScript(R"({"units": {}})");
}

void FakeManager::SetScript(const std::string& json) {
  WriteFile(script_ + ".tmp", json);
  fs::rename(script_ + ".tmp", script_);
}

bool FakeManager::Start() {
  std::error_code ec;
  fs::remove(ready_, ec);
  if (!process_.Start({VIGIL_FAKE_SYSTEMD, address_, script_, log_, ready_},
                      dir_ + "/fake_systemd.out")) {
    return false;
  }
  return WaitFor([this] { return fs::exists(ready_) || !process_.Running(); }) &&
         process_.Running();
}

void FakeManager::Stop() { process_.Stop(); }

std::vector<std::string> FakeManager::Calls() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void FakeManager::ClearCalls() {
  std::error_code ec;
  fs::remove(log_, ec);
}

}  // namespace bustest
