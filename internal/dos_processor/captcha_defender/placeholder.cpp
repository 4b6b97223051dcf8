#include "internal/dos_processor/captcha_defender/captcha_defender.h"

namespace vigil::captcha_defender {

namespace {
// Reports no attack until the flood detector is built.
class PlaceholderDefender final : public ICaptchaDefender {};
}  // namespace

std::shared_ptr<ICaptchaDefender> NewCaptchaDefender(const Config&, std::shared_ptr<EventStorage>) {
  return std::make_shared<PlaceholderDefender>();
}

}  // namespace vigil::captcha_defender
