/*
 * Passes state texts to the service manager, each as one datagram on a Unix socket. The address
 * travels from the environment to g_captured in CaptureEnvironment and on to g_address in Init;
 * SendNotify reads g_address, so nothing is sent before Init. g_mu guards these strings and
 * g_captured_set, while the once-only flags are atomic and need no lock.
 */
#include "internal/systemd/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/logging/logging.h"

namespace vigil::systemd {

namespace {

std::mutex g_mu;
std::string g_captured;
// Tells "captured, but the variable was unset" from "not captured yet"; an empty string alone
// could mean either.
bool g_captured_set = false;
std::string g_address;
std::atomic<bool> g_ready_sent{false};
std::atomic<bool> g_stopping_sent{false};

std::string ReadAndUnset() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string s = v != nullptr ? v : "";
  ::unsetenv("NOTIFY_SOCKET");
  return s;
}

}  // namespace

void CaptureEnvironment() {
  std::lock_guard lock(g_mu);
  g_captured = ReadAndUnset();
  g_captured_set = true;
}

void Init() {
  std::lock_guard lock(g_mu);
  // The first non-empty address stays; after an empty one, a later Init tries again.
  if (!g_address.empty()) return;
  g_address = g_captured_set ? g_captured : ReadAndUnset();
}

bool SendNotify(const std::string& state) {
  std::string address;
  {
    std::lock_guard lock(g_mu);
    address = g_address;
  }
  if (address.empty()) {
    logging::LogDebug("systemd socket path not set.");
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for a closing zero byte: on Linux, where the field has 108 bytes, 107 characters
  // pass and 108 are refused.
  if (address.size() >= sizeof(addr.sun_path)) {
    logging::LogError("Unable to connect to systemd, error '{}'.",
                      Error::Op(fmt::format("dial unixgram {}", address), ENAMETOOLONG));
    return false;
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  // Counts just the bytes in use. In an abstract name trailing zero bytes are significant, so
  // passing the full structure size would address a different socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    logging::LogError("Unable to connect to systemd, error '{}'.",
                      Error::Op(fmt::format("dial unixgram {}: connect", address), err));
    return false;
  }
  ssize_t n;
  do {
    n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    ::close(fd);
    logging::LogError("Unable to write to systemd, error '{}'.",
                      Error::Op(fmt::format("write unixgram {}", address), err));
    return false;
  }
  ::close(fd);
  return true;
}

void NotifyReady() {
  // The flag is set before sending, so one of two concurrent calls sends, and a failed send is not
  // repeated.
  if (g_ready_sent.exchange(true)) return;
  if (SendNotify("READY=1")) logging::LogInfo("Systemd has been notified about ready.");
}

void NotifyStopping() {
  if (g_stopping_sent.exchange(true)) return;
  if (SendNotify("STOPPING=1")) logging::LogInfo("Systemd has been notified about stopping.");
}

void ResetForTest() {
  std::lock_guard lock(g_mu);
  g_captured.clear();
  g_captured_set = false;
  g_address.clear();
  g_ready_sent = false;
  g_stopping_sent = false;
}

}  // namespace vigil::systemd
