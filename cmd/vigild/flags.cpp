/*
 * Binds the daemon's command-line options to an Options value, whose initial values become the
 * defaults, and reduces a parse to run, help or error. Parsing and the usage text build on the
 * same flag definitions, so both know the same options.
 */
#include "cmd/vigild/flags.h"

#include <fmt/format.h>

#include "internal/logging/logging.h"
#include "pkg/goflag/goflag.h"

namespace vigil::vigild {

namespace {

// The daemon's options, bound to `o`.
goflag::FlagSet Flags(Options& o, const std::string& program) {
  goflag::FlagSet fs(program);
  fs.String("access_log", &o.access_log, "access log file path");
  fs.String("errors_log", &o.errors_log, "errors log file path");
  fs.String("f", &o.config, "config file path");
  fs.Bool("log2stdout", &o.log2stdout, "log to stdout");
  fs.String("loglevel", &o.loglevel,
            fmt::format("set log level ({}), otherwise use env {}", logging::LogLevelNames(),
                        "KVZ_LOG_LEVEL"));
  return fs;
}

}  // namespace

std::string Usage(const std::string& program) {
  Options o;
  return Flags(o, program).Usage();
}

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  // The flags write straight into out.options. For help and errors a fresh outcome is returned,
  // dropping values set before parsing stopped.
  auto fs = Flags(out.options, "kelvara-vigild");
  auto r = fs.Parse(args);
  switch (r.kind) {
    case goflag::FlagSet::Outcome::kRun:
      return out;
    case goflag::FlagSet::Outcome::kHelp:
      return {ParseOutcome::kHelp, {}, ""};
    case goflag::FlagSet::Outcome::kError:
      break;
  }
  return {ParseOutcome::kError, {}, r.message};
}

}  // namespace vigil::vigild
