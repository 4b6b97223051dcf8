// `cli`: the operators' front end to the daemon's control socket. It knows no command of its
// own: the whole argument vector goes to the daemon, which runs it against its command tree and
// answers with the printed texts and the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/clirpc/cmd_server.h"
#include "internal/clirpc/terminal.h"
#include "internal/paths/paths.h"

namespace {

void WriteAll(FILE* f, const std::string& s) {
  if (!s.empty()) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  }
}

// `cli`, `cli -h`, `cli --help`, `cli help`: someone looking for the commands.
bool AsksForHelp(const std::vector<std::string>& args) {
  if (args.size() <= 1) return true;
  if (args.size() != 2) return false;
  const std::string& a = args[1];
  return a == "-h" || a == "-help" || a == "--help" || a == "help";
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
    if (AsksForHelp(args)) {
      // The commands and their help live in the daemon; without it there is nothing to show.
      std::fprintf(stderr,
                   "cli passes its arguments to the running daemon kelvara-vigild, which runs the "
                   "command and prints its help;\nthe daemon could not be reached on %s. Start it "
                   "(systemctl start kelvara-vigild), or set VIGILD_ROOT\nfor a daemon that "
                   "relocates its paths (the demo of scripts/run uses build/demo/root).\n",
                   vigil::paths::Fixed(vigil::paths::kControlSocket).c_str());
    }
    return 1;
  }
  // Whatever a command printed, no control sequence reaches the terminal (line breaks and tabs
  // are the commands' own layout; JSON output stays valid, its escapes being JSON's).
  WriteAll(stdout, vigil::clirpc::EscapeControls(result->stdout_text, true));
  WriteAll(stderr, vigil::clirpc::EscapeControls(result->stderr_text, true));
  return result->exit_code;
}
