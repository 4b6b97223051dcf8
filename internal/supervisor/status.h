#pragma once

#include <map>
#include <string>
#include <vector>

// The runtime status record that the `status` control command prints as JSON; member order is
// the order of the JSON keys.
namespace vigil::supervisor {

struct StatusConfig {
  bool edgeveil_enabled = false;
  std::string edgeveil_mode;
};

struct StatusPlatform {
  std::string modularity_mode;  // "standalone", "nginx" or "apache"
  bool should_proxy_be_running = false;
  bool is_cpanel = false;
  bool is_pxs_enabled = false;
  bool is_pxs_being_enabled = false;
  bool is_cw = false;
  bool is_force_tessark = false;
  bool is_tessark4cpanel = false;
  bool is_cw_hybrid = false;
  bool is_redhat = false;
  bool has_apache = false;
  bool module_load_enabled = false;
  bool modules_supported = false;
  std::string active_engine;  // "zq-tessark" or "modsec"
};

struct UnitStatus {
  bool active = false;
  bool expected = false;
};

struct StatusModule {
  bool loaded = false;
  std::string module_path;
  std::vector<std::string> configs;  // always printed as a list, never null
};

struct StatusDaemon {
  std::string log_level;  // lower case
  std::string version;
};

struct StatusInfo {
  StatusConfig config;
  StatusPlatform platform;
  std::map<std::string, UnitStatus> units;  // printed with sorted keys
  StatusModule module;
  StatusDaemon daemon;
};

}  // namespace vigil::supervisor
