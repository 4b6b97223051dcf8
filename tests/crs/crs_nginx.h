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

// Hostile form bodies (tests/support/hostile_form.h), all sent at once, then one small injection
// alone: what nginx answered, whether the application saw any of them, and the daemon's resident
// memory (sampled while they are judged) and life.
struct HostileRun {
  int requests = 16;
  size_t fields = 1000;  // of about 990 bytes each: about 1 MB
};
struct HostileOutcome {
  std::vector<int> statuses;  // per hostile request
  int injection_status = 0;   // the small injection sent afterwards
  size_t reached_application = 0;
  bool daemon_alive = false;
  int64_t rss_before_kib = 0, rss_peak_kib = 0, rss_after_kib = 0;
  double seconds = 0;      // from the first request sent to the last answer
  uint64_t log_bytes = 0;  // what the daemon logged meanwhile
};
Result<HostileOutcome> RunHostileThroughNginx(const HostileRun& hostile, const NginxRun& run);

}  // namespace vigil::crs
