/*
 * Checks and stores the settings, while starting, stopping and adding events do nothing. It
 * defines the same functions as cnotifier.cpp, so a program can link just one of the two.
 */
#include <mutex>

#include "internal/cnotifier/cnotifier.h"
#include "pkg/base/text.h"

namespace vigil::cnotifier {

namespace {
std::mutex g_mu;
CaptchaNotifierConfig g_config;
}  // namespace

Status Init(const CaptchaNotifierConfig& c) {
  if (c.KvzApiHostEndpoint.empty() || c.TokenPath.empty() || c.LicensePath.empty() ||
      c.SendPeriod.count() == 0) {
    return Failf("invalid CaptchaNotifierConfig: {{{} {} {} {} {}}}", c.KvzApiHostEndpoint,
                 c.TokenPath, base::FormatDuration(c.SendPeriod),
                 base::FormatDuration(c.ShutdownTimeout), c.LicensePath);
  }
  // Reached only after the check, so refused settings leave g_config as it was.
  std::lock_guard lock(g_mu);
  g_config = c;
  return {};
}

// The sender is not built yet: events are accepted and dropped.
void Start() {}
void Stop() {}
void AddCaptchaEvent(const std::string&, const std::string&) {}

}  // namespace vigil::cnotifier
