#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// Running the external inspection program of the inspectFile operator.
namespace tessark::operators {

// Finds the program to run: a name with a "/" as it is; a bare name through PATH, refusing a
// directory given relative to the working directory (an attacker-writable "." must not decide
// which program runs).
vigil::Result<std::string> ResolveProgram(std::string_view program, std::string_view path_env);

struct InspectResult {
  bool finished = false;  // exited before the deadline
  int exit_status = -1;   // the exit status when it exited normally, else -1
  std::string output;     // the start of standard output and error, in arrival order
};

// Runs `program` with `arg` as its only argument (no shell) and the environment `env`
// ("NAME=value" entries), collecting standard output and error together; at the deadline the
// program is killed and reaped. Only the first `keep` bytes of the output are kept; the rest is
// read and dropped so that the program never blocks on a full pipe.
vigil::Result<InspectResult> RunInspector(const std::string& program, std::string_view arg,
                                          const std::vector<std::string>& env,
                                          std::chrono::milliseconds timeout, size_t keep = 4096);

}  // namespace tessark::operators
