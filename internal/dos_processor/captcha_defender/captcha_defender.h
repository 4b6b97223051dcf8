#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/dos_processor/captcha_defender/config.h"
#include "pkg/base/error.h"

// Detects captcha floods: too many challenge pages shown to one client within a time frame.
namespace vigil::captcha_defender {

// The process-wide table from client IP to the times of its captcha requests; kept across passes.
class EventStorage {
 public:
  std::shared_mutex& mutex() { return mu_; }
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>>& events() {
    return events_;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>> events_;
};

class ICaptchaDefender {
 public:
  virtual ~ICaptchaDefender() = default;
};

std::shared_ptr<ICaptchaDefender> NewCaptchaDefender(const Config& config,
                                                     std::shared_ptr<EventStorage> storage);

}  // namespace vigil::captcha_defender
