/*
 * Provides a server that opens no socket and serves no request: starting it succeeds at once, and
 * stopping it shuts down the two components handed to the factory.
 */
#include "internal/server/server.h"

namespace vigil::server {

namespace {
class PlaceholderServer final : public Server {
 public:
  explicit PlaceholderServer(std::shared_ptr<verdict::Service> verdict,
                             std::shared_ptr<modsecurity::RulesChecker> rules)
      : verdict_(std::move(verdict)), rules_(std::move(rules)) {}
  Status Start() override { return {}; }
  // Works without a prior Start(), but dereferences both pointers unchecked, so neither may be
  // null.
  void Stop() override {
    rules_->Close();
    verdict_->Stop();
  }

 private:
  std::shared_ptr<verdict::Service> verdict_;
  std::shared_ptr<modsecurity::RulesChecker> rules_;
};
}  // namespace

// The unnamed arguments are not kept: their shared references end with the call, and Stop() leaves
// those components alone.
std::unique_ptr<Server> NewServer(const Config&, std::shared_ptr<verdict::Service> verdict,
                                  std::shared_ptr<modsecurity::RulesChecker> rules,
                                  std::shared_ptr<yamlrules::Engine>,
                                  std::shared_ptr<l7prot::Limiter>, std::shared_ptr<uam::Server>) {
  return std::make_unique<PlaceholderServer>(std::move(verdict), std::move(rules));
}

}  // namespace vigil::server
