/*
 * Gives the rate limiter a manager that does nothing: starting it succeeds at once and stopping it
 * has no effect.
 */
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

std::string ActionName(Action a) {
  switch (a) {
    case Action::kContinue:
      return "continue";
    case Action::kAllow:
      return "allow";
    case Action::kDeny:
      return "deny";
    case Action::kSplash:
      return "splash";
  }
  // A value outside the named actions is shown as its number, so 9 gives "9".
  return std::to_string(static_cast<int32_t>(a));
}

std::shared_ptr<Manager> New() { return std::make_shared<PlaceholderManager>(); }

}  // namespace vigil::l7prot
