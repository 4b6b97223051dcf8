// `cli`: the operators' front end to the daemon's control socket. It knows no command of its
// own: the whole argument vector goes to the daemon, which runs it against its command tree and
// answers with the printed texts and the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/clirpc/cmd_server.h"
#include "internal/paths/paths.h"

namespace {

void WriteAll(FILE* f, const std::string& s) {
  if (!s.empty()) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vigil::paths::InitFromEnvironment();
  std::string warning;
  const auto timeout = vigil::clirpc::RecvTimeoutFromEnv(std::getenv("TIMEOUT"), &warning);
  WriteAll(stderr, warning);

  std::vector<std::string> args(argv, argv + argc);
  auto result = vigil::clirpc::ProcessArguments(vigil::paths::Fixed(vigil::paths::kControlSocket),
                                                args, timeout);
  if (!result) {
    std::fprintf(stderr, "Unable to process arguments, error: %s.\n",
                 result.error().text().c_str());
    return 1;
  }
  WriteAll(stdout, result->stdout_text);
  WriteAll(stderr, result->stderr_text);
  return result->exit_code;
}
