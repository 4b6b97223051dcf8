#include "internal/uam/uam.h"

namespace vigil::uam {

namespace {
// Disabled and without a socket until the attack-mode service is built.
class PlaceholderServer final : public Server {
 public:
  Status Start() override { return {}; }
  void Stop() override {}
  bool IsEnabled() override { return false; }
};
}  // namespace

std::shared_ptr<Server> NewServer() { return std::make_shared<PlaceholderServer>(); }

}  // namespace vigil::uam
