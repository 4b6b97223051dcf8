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
#include "tests/support/files.h"
#include "tests/support/waf_client.h"

namespace vigil::e2e {

// A temporary directory per test binary, removed when it ends.
inline const std::filesystem::path& TestDir() {
  static const TempDir dir("reqsvc-e2e");
  static const std::filesystem::path path = dir.path();
  return path;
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

inline int Connect(const std::string& path) { return ConnectUnix(path); }

}  // namespace vigil::e2e
