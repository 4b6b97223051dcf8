#pragma once

#include <chrono>
#include <string>

namespace vigil::cnotifier {

// The captcha notifier's settings for one pass.
struct CaptchaNotifierConfig {
  std::string KvzApiHostEndpoint;
  std::string TokenPath;
  std::chrono::nanoseconds SendPeriod{0};
  std::chrono::nanoseconds ShutdownTimeout{0};
  std::string LicensePath;
};

}  // namespace vigil::cnotifier
