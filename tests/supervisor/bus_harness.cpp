/*
 * Runs a private dbus-daemon and the fake manager as child processes, and steers the manager
 * through files in one directory: a script it reads, a log it appends to and a ready file it
 * creates. The constructors only write input files and launch nothing. The bus has to be up before
 * the manager starts, because the manager connects to the bus address at once.
 */
#include "tests/supervisor/bus_harness.h"

#include <filesystem>
#include <sstream>

namespace bustest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  // A socket left by an earlier run would end the wait below before the new daemon listens.
  fs::remove(dir_ + "/bus", ec);
  if (!daemon_.Start({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                      "--nopidfile"},
                     dir_ + "/dbus-daemon.out")) {
    return false;
  }
  // A daemon that dies also ends the wait, so a failed start doesn't use up the whole timeout; the
  // last Alive() tells the two outcomes apart.
  return WaitFor([this] { return fs::exists(dir_ + "/bus") || !daemon_.Alive(); }) &&
         daemon_.Alive();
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
  // The rename swaps in a complete file, so the fake never parses a half-written script.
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
  return WaitFor([this] { return fs::exists(ready_) || !process_.Alive(); }) && process_.Alive();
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
  // Works while the fake runs: it reopens the log for each line, so the next call creates the file
  // again.
  fs::remove(log_, ec);
}

}  // namespace bustest
