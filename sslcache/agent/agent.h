#pragma once

#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "sslcache/fsys/fsys.h"

// The one setting the certificate cache builder takes from the security agent's merged YAML
// configuration: ERROR_REPORTING.enable, which switches error reporting on or off.
namespace sslcache::agent {

inline constexpr const char* kConfigPath = "/etc/sysconfig/kelvara/kelvara-merged.config";

struct ReadResult {
  bool enable = true;
  std::optional<vigil::Error> error;
};

// A missing file, section or key, and an empty file, give true without error. Any other failure
// gives the value decoded so far (true unless the key was already read) and the error.
ReadResult ReadConfig(const fsys::FileSystem& fs, const std::string& path);

}  // namespace sslcache::agent
