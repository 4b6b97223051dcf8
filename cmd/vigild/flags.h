#pragma once

#include <string>
#include <vector>

// The daemon's command line, parsed the way its operators know from the Go flag package:
// -name or --name, -name=value or -name value, booleans alone or as -b=false, "--" ends options.
namespace vigil::vigild {

struct Options {
  std::string access_log = "/var/log/kelvara/vigild-access.log";
  std::string errors_log = "/var/log/kelvara/kelvara-vigild.log";
  std::string loglevel;
  bool log2stdout = false;
  std::string config = "/etc/kelvara-vigild/vigild.conf";
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Options options;
  std::string message;  // for kError: the line printed before the usage
};

ParseOutcome ParseFlags(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace vigil::vigild
