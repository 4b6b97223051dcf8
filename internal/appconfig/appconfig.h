#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/cnotifier/config.h"
#include "internal/dos_processor/captcha_defender/config.h"
#include "internal/file_watch/file_watch.h"
#include "internal/modsecurity/config.h"
#include "internal/server/config.h"
#include "internal/stat/config.h"
#include "internal/supervisor/config.h"
#include "internal/verdict/config.h"
#include "pkg/base/error.h"

// The daemon's configuration: the INI file, the subset of the security agent's merged YAML
// configuration, and the challenge keys, read once per pass.
namespace vigil::appconfig {

// The security agent's settings that the daemon reads (all zero when the file is missing).
struct AgentConfig {
  bool EdgeveilEnabled = false;
  std::string EdgeveilMode;
  bool SplashScreenEnabled = false;
  bool PortProtection = false;
  bool EdgeveilUseFeatureFlags = false;
  bool UalEnabled = false;
  int64_t CaptchaDefenderTimeFrame = 0;
  int64_t CaptchaDefenderTTL = 0;
  int64_t CaptchaDefenderMaxCount = 0;

  // Compares with a newer configuration: (equal, "Field: 'old'=>'new'; ...").
  std::pair<bool, std::string> Diff(const AgentConfig& newer) const;
  bool operator==(const AgentConfig&) const = default;
};

// Built-in defaults of the two challenge keys. They are public, so a WARNING is logged while one
// is in use; operators set their own in the key file or with the INI keys below.
inline constexpr std::string_view kDefaultTrustedKey = "7Qm2Vx9LcR4tHn8KpW3zYb6JdF5sGa1E";
inline constexpr std::string_view kDefaultUntrustedKey = "Xe4Nr8Tk2Pw6Zq9Bv3Lm7Hc5Jy1Ds0Fu";

struct Config {
  std::string Sentry;
  std::string ModsecurityRulesPath;
  std::string AppSpecificRulesPath;
  std::string DisabledIdsRulesPath;
  std::string SocketPath;
  std::string IpListSockPath;
  std::string RpcSockPath;
  std::string AgentSockPath;
  std::string TokenPath;
  std::vector<std::string> WhitelistIpSet;
  std::vector<std::string> BlacklistLocalIpSet;
  std::vector<std::string> WhitelistStaticIpSet;
  std::vector<std::string> RemoteProxylistIpSet;
  std::vector<std::string> BlacklistIpSet;
  std::vector<std::string> IgnorelistIpSet;
  std::vector<std::string> GraylistIpSet;
  std::vector<std::string> SplashIpSet;
  int64_t NumberOfWorkers = 0;
  uint64_t QueryBatchWaitTimeoutMs = 1000;
  int64_t StatSendInterval = 600;
  std::string StatSendUrl;
  std::vector<int64_t> DelayMetricSlots;
  uint64_t CountryCheckInterval = 90;
  uint64_t SetListCheckInterval = 30;
  uint64_t ConnTimesToLive = 100;
  int64_t SplashCookieTTL = 3600;
  std::string KelvarConfigPath;
  std::string KelvarSockPath;
  std::string KelvarLicensePath;
  std::string SplashCheckPath;
  std::string SplashTrustedKey;
  std::string SplashUntrustedKey;
  std::string WhiteListDescPath;
  std::string UalSockPath;
  std::string SplashKeysPath;
  std::string WhitelistedDomainsPath;
  std::string ModeFlagPath;
  std::string ProxyswapStatePath;
  std::string StaticAssetsPath;
  bool TrustEzoic = false;
  bool DisableSplashForCloudFlare = false;
  bool AppendRandomQuery = false;
  bool UseCookieDomain = true;
  bool RunConfigWatch = true;
  bool DisableSplashScreenLogo = false;
  std::string CaptchaListUrl;
  bool SkipUnknownPorts = true;
  std::string IntegrationConfPath;
  std::string FeatureFlagsPath;
  AgentConfig Agent;
  std::chrono::nanoseconds CaptchaEventSendPeriod{std::chrono::minutes(1)};
  std::chrono::nanoseconds CaptchaEventShutdownTimeout{std::chrono::seconds(50)};
  std::string YamlRulesPath;
  // One line per key of the default section that no setting reads (a misspelt key would
  // otherwise leave its intended setting at the default unnoticed), naming file and line.
  std::vector<std::string> Warnings;

  stat::Config StatConfig() const;
  verdict::Config VerdictConfig() const;
  server::Config ServerConfig(const std::string& version, bool tessark_mode) const;
  cnotifier::CaptchaNotifierConfig CaptchaNotifierConfig() const;
  captcha_defender::Config CaptchaDefenderConfig() const;
  supervisor::Config SupervisorConfig() const;
  modsecurity::Config RulesCheckerConfig() const;
};

// Reads the INI file (missing: defaults), the agent YAML and the challenge keys.
Result<Config> LoadConfig(const std::string& path);

// Reads the agent configuration; a missing or empty file is an error of kind kNotExist
// (the caller decides whether that is a warning).
Result<AgentConfig> ReadAgentConfig(const std::string& path);

// Reads one challenge key from the key file, falling back to `fallback`.
std::string ReadSplashKey(const std::string& path, const std::string& name,
                          const std::string& fallback);

// Registers the agent-configuration, proxy-swap state and integration-file watchers.
Status RunConfigWatchers(const Config& config, file_watch::IFileWatcher& watcher,
                         std::function<void()> reload);

// Conversions of INI values, exposed for tests.
namespace ini_values {
std::vector<std::string> SplitList(std::string_view value);
std::optional<bool> ParseBool(std::string_view value);
std::optional<int64_t> ParseInteger(std::string_view value);
}  // namespace ini_values

}  // namespace vigil::appconfig
