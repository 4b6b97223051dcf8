#pragma once

#include <string>
#include <string_view>

// The fixed system paths of the daemon and its clients ("/run/kelvara-vigild.ctl",
// "/var/lib/kelvara/vigild", ...). In production they are used as written. A demo or a test run
// can relocate all of them at once under one directory with the environment variable
// VIGILD_ROOT, read once before any thread starts.
namespace vigil::paths {

inline constexpr std::string_view kControlSocket = "/run/kelvara-vigild.ctl";
// Held by the one daemon that runs on these paths (beside the control socket).
inline constexpr std::string_view kInstanceLock = "/run/kelvara-vigild.lock";
inline constexpr std::string_view kRuleSetDir = "/etc/kelvara-vigild/modsecurity.d";
inline constexpr std::string_view kDataDir = "/var/lib/kelvara/vigild";
inline constexpr std::string_view kCacheDir = "/var/cache/kelvara/vigild";
inline constexpr std::string_view kL7TuningFile = "/etc/kelvara-vigild/l7prot_memcache.yml";
inline constexpr std::string_view kUamSocket = "/var/run/wardenagent/uam.sock";
inline constexpr std::string_view kServerIdentity = "/var/kelvara/license.json";

// Reads VIGILD_ROOT; call once at the top of main.
void InitFromEnvironment();
// The path as used at run time: `fixed` itself, or under the relocation root.
std::string Fixed(std::string_view fixed);
// For tests: relocates (or, with "", restores) the fixed paths.
void SetRootForTest(std::string root);

}  // namespace vigil::paths
