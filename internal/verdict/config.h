/*
 * Holds plain settings with their defaults; the agent reads the set references and timings, and
 * the verdict set reads the splash and access-log fields.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vigil::verdict {

// The verdict service's settings for one pass.
struct Config {
  // Turns off only the splash challenge; captchas for gray addresses go on without it.
  bool SplashScreenEnabled = false;
  bool PortProtection = false;
  bool TrustEzoic = false;
  bool DisableSplashForCloudFlare = false;
  bool AppendRandomQuery = false;
  bool UseCookieDomain = true;
  int64_t SplashCookieTTL = 3600;
  std::string SplashUntrustedKey;
  std::string SplashTrustedKey;
  std::string SplashCheckPath;
  std::string KelvarSockPath;
  std::string StaticAssetsPath;
  bool DisableSplashScreenLogo = false;
  int64_t NumberOfWorkers = 0;
  // Match uses this only when its own timeout is 0.
  uint64_t QueryBatchWaitTimeoutMs = 1000;
  uint64_t ConnTimesToLive = 100;
  // In seconds; 0 is replaced by 90 in the refresh loop.
  uint64_t CountryCheckInterval = 90;
  uint64_t SetListCheckInterval = 30;
  std::vector<std::string> WhiteListIPSet;
  std::vector<std::string> WhitelistStaticIpSet;
  std::vector<std::string> RemoteProxylistIpSet;
  std::vector<std::string> IgnorelistIpSet;
  std::vector<std::string> BlacklistLocalIpSet;
  std::vector<std::string> BlacklistIpSet;
  std::vector<std::string> GraylistIpSet;
  std::vector<std::string> SplashIpSet;
  // When false, UalSockPath is not used.
  bool UalEnabled = false;
  std::string UalSockPath;
  std::string WhiteListDescPath;
};

}  // namespace vigil::verdict
