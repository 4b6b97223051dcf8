#include "internal/l7prot/l7prot.h"

namespace vigil::l7prot {

namespace {
// Rate limiting off: every request continues.
class PlaceholderManager final : public Manager {
 public:
  Status Start() override { return {}; }
  void Stop() override {}
};
}  // namespace

std::shared_ptr<Manager> New() { return std::make_shared<PlaceholderManager>(); }

}  // namespace vigil::l7prot
