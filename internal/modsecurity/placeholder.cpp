#include "internal/modsecurity/rules_checker.h"

namespace vigil::modsecurity {

namespace {
// Never initialises: every request is answered ENGINE_OFF until the rule engine is joined in.
class PlaceholderRulesChecker final : public RulesChecker {
 public:
  Status Init(const std::string&) override { return {}; }
  void Close() override {}
  Status ClosePersistentStorage() override {
    return Fail("unsupported WAF type <nil>, cannot close engine");
  }
};
}  // namespace

std::shared_ptr<RulesChecker> NewRulesChecker(const Config&,
                                              std::shared_ptr<file_watch::IFileWatcher>) {
  return std::make_shared<PlaceholderRulesChecker>();
}

}  // namespace vigil::modsecurity
