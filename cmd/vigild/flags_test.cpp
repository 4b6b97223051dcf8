/*
 * Pins down the daemon's command line: the accepted spellings and the defaults, the help and error
 * outcomes with their exact messages, and the complete usage text.
 */
#include "cmd/vigild/flags.h"

#include <gtest/gtest.h>

namespace vigil::vigild {
namespace {

TEST(Flags, GoStyleCommandLine) {
  // -log2stdout is a boolean and does not take the next word as its value, so --access_log is
  // still read as a flag. Parsing ends at "rest", the first word that is not a flag.
  auto p = ParseFlags({"--f=/tmp/x.conf", "-loglevel", "debug", "-log2stdout", "--access_log",
                       "/tmp/a.log", "rest", "-errors_log", "/ignored"});
  ASSERT_EQ(p.kind, ParseOutcome::kRun);
  EXPECT_EQ(p.options.config, "/tmp/x.conf");
  EXPECT_EQ(p.options.loglevel, "debug");
  EXPECT_TRUE(p.options.log2stdout);
  EXPECT_EQ(p.options.access_log, "/tmp/a.log");
  EXPECT_EQ(p.options.errors_log, "/var/log/kelvara/kelvara-vigild.log");  // after "rest"

  EXPECT_FALSE(ParseFlags({"-log2stdout=false"}).options.log2stdout);
  // After "--" the words -f and x are plain arguments, so the default path remains.
  EXPECT_EQ(ParseFlags({"--", "-f", "x"}).options.config, "/etc/kelvara-vigild/vigild.conf");

  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"-nope"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"-f"}, ParseOutcome::kError, "flag needs an argument: -f"},
      {{"-log2stdout=maybe"},
       ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -log2stdout: parse error"},
      {{"---f"}, ParseOutcome::kError, "bad flag syntax: ---f"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first argument.
    SCOPED_TRACE(c.args.front());
    auto r = ParseFlags(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, Usage) {
  // Compared as a whole, so a changed default in Options fails here too. Defaults that are empty
  // or false, as for loglevel and log2stdout, are not shown.
  EXPECT_EQ(Usage("kelvara-vigild"),
            "Usage of kelvara-vigild:\n"
            "  -access_log string\n"
            "    \taccess log file path (default \"/var/log/kelvara/vigild-access.log\")\n"
            "  -errors_log string\n"
            "    \terrors log file path (default \"/var/log/kelvara/kelvara-vigild.log\")\n"
            "  -f string\n"
            "    \tconfig file path (default \"/etc/kelvara-vigild/vigild.conf\")\n"
            "  -log2stdout\n"
            "    \tlog to stdout\n"
            "  -loglevel string\n"
            "    \tset log level (debug|error|fatal|info|trace|warning), otherwise use env "
            "KVZ_LOG_LEVEL\n");
}

}  // namespace
}  // namespace vigil::vigild
