#include "internal/clirpc/cmd_server.h"

namespace vigil::clirpc {

namespace {
// Opens no socket until the control socket server replaces it.
class NullCmdServer final : public CmdServer {
 public:
  Status Start() override { return {}; }
  void Stop() override {}
};
}  // namespace

std::unique_ptr<CmdServer> NewCmdServer(std::string, NewRootFunc) {
  return std::make_unique<NullCmdServer>();
}

}  // namespace vigil::clirpc
