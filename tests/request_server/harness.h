#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "internal/l7prot/l7prot.h"
#include "internal/logging/logging.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/server/server.h"
#include "internal/stat/stat.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"

namespace vigil::e2e {

// A temporary directory per test binary.
inline const std::filesystem::path& TestDir() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("vigil-reqsvc-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Everything the request service reports goes nowhere; the server needs a collector installed.
inline void QuietProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)logging::LogInitialize("error", false, (TestDir() / "access.log").string(),
                                 (TestDir() / "errors.log").string());
    stat::Stop();
  });
}

inline int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool ReadN(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline std::string WafFrame(uint8_t type, const std::string& payload) {
  std::string f{static_cast<char>(type), static_cast<char>(payload.size() >> 24),
                static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                static_cast<char>(payload.size())};
  return f + payload;
}

inline std::optional<msgmodsec::Response> ReadResponse(int fd) {
  unsigned char h[4];
  if (!ReadN(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  std::string payload(len, '\0');
  if (!ReadN(fd, payload.data(), len)) return std::nullopt;
  msgmodsec::Response r;
  if (!r.Unmarshal(payload)) return std::nullopt;
  return r;
}

}  // namespace vigil::e2e
