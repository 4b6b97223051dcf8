#include "internal/yamlrules/yamlrules.h"

namespace vigil::yamlrules {

namespace {
// No rule set: no stage is ever skipped.
class PlaceholderEngine final : public Engine {
 public:
  void Reload() override {}
};
}  // namespace

std::shared_ptr<Engine> NewEngine(const std::string&) {
  return std::make_shared<PlaceholderEngine>();
}

}  // namespace vigil::yamlrules
