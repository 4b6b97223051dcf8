#include "internal/verdict/verdict.h"

namespace vigil::verdict {

namespace {
// Gives no verdict until the IP reputation pipeline is built.
class PlaceholderService final : public Service {
 public:
  void Stop() override {}
};
}  // namespace

Result<std::shared_ptr<Service>> NewService(const Config&,
                                            std::shared_ptr<captcha_defender::ICaptchaDefender>) {
  return std::make_shared<PlaceholderService>();
}

}  // namespace vigil::verdict
