#pragma once

// The regression cases through a real web server: every stage goes as an HTTP request to nginx
// with the WAF connector, in front of the real daemon running the rule set, and the ids of the
// rules that matched are read from the daemon's log.

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tests/crs/crs_cases.h"

namespace vigil::crs {

struct NginxRun {
  std::string daemon_binary;
  std::string source_dir;  // the repository (scripts/demo-config)
  std::string rules;       // the daemon's main rule file: set-up and Include lines
  int jobs = 4;            // cases in flight at once; the stages of one case run in order
  bool verbose = false;
};

// One outcome per stage of every case, in order. Fails when the daemon or nginx cannot start.
Result<std::vector<std::vector<StageOutcome>>> RunThroughNginx(
    const std::vector<const Case*>& cases, const NginxRun& run);

}  // namespace vigil::crs
