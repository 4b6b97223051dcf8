#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Moves the whole test process into a throw-away network namespace before main() starts (no
// threads exist yet), so that the ipsets and firewall rules the tests create, and the programs
// they run, never touch the host's.
namespace vigil::e2e {

inline bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline bool EnterNetns() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  return WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

inline const bool kInNetns = EnterNetns();

// Runs a shell command inside the namespace; true on exit status 0.
inline bool Sh(const std::string& cmd) {
  const std::string full =
      "export XTABLES_LOCKFILE=/tmp/vigil-xtables.lock; { " + cmd + "; } >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

}  // namespace vigil::e2e

#define VIGIL_REQUIRE_NETNS()                                                              \
  do {                                                                                     \
    if (!::vigil::e2e::kInNetns)                                                           \
      GTEST_SKIP() << "network namespaces are refused here; kernel tests need unshare -n"; \
  } while (0)
