#pragma once

#include <string>

namespace vigil::server {

// The request server's settings for one pass.
struct Config {
  std::string SocketPath;
  std::string IpListSockPath;
  bool TessarkMode = false;
  std::string PackageVersion;
  bool EdgeveilEnabled = false;
  bool SkipUnknownPorts = true;
};

}  // namespace vigil::server
