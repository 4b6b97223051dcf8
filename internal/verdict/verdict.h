#pragma once

#include <memory>

#include "internal/dos_processor/captcha_defender/captcha_defender.h"
#include "internal/verdict/config.h"
#include "pkg/base/error.h"

// Decides a request's IP verdict from the kernel's ipsets, the firewall's country sets, the
// whitelisted domains and the Cloudflare networks.
namespace vigil::verdict {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Stop() = 0;
};

// Builds the pass's verdict service; its threads start at once.
Result<std::shared_ptr<Service>> NewService(
    const Config& config, std::shared_ptr<captcha_defender::ICaptchaDefender> defender);

}  // namespace vigil::verdict
