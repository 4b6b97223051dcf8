/*
 * Runs small argument lists through a parser with one value option, two switches and a list, then
 * compares the targets and the outcome. A second parser checks the exact help text.
 */
#include "sslcache/options/options.h"

#include <gtest/gtest.h>

namespace sslcache::options {
namespace {

struct Parsed {
  // Parse never assigns defaults; this initial value is what remains when the option is absent.
  // The "default" given at registration only appears in the help.
  std::string trace = "default";
  bool once = false;
  bool json = false;
  std::vector<std::string> remove;
  Parser::Outcome outcome;
};

// The parser points into p and is gone once this returns, so p must be filled by Parse before it
// is handed back.
Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  Parser parser("prog");
  parser.Value('t', "trace", &p.trace, "trace file", "default");
  parser.Switch('1', "once", &p.once, "once");
  parser.Switch('j', "json", &p.json, "json");
  parser.List('R', "remove", &p.remove, "remove");
  p.outcome = parser.Parse(args);
  return p;
}

TEST(Options, Forms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseArgs({"-t", "x"}).trace, "x");
  EXPECT_EQ(ParseArgs({"-tx"}).trace, "x");
  EXPECT_EQ(ParseArgs({"--trace", "x"}).trace, "x");
  EXPECT_EQ(ParseArgs({"--trace=x"}).trace, "x");
  EXPECT_EQ(ParseArgs({}).trace, "default");
  // The cluster sets both switches, and the list stops at "-t", which then takes "f" as its own
  // value.
  auto p = ParseArgs({"-1j", "-R", "a", "b", "-t", "f"});
  EXPECT_TRUE(p.once);
  EXPECT_TRUE(p.json);
  EXPECT_EQ(p.remove, (V{"a", "b"}));
  EXPECT_EQ(p.trace, "f");
  EXPECT_EQ(ParseArgs({"-R", "a", "-R", "b"}).remove, V{"b"});  // a later list replaces
  // An inline value starts the list and the following plain arguments extend it.
  EXPECT_EQ(ParseArgs({"--remove=a", "c"}).remove, (V{"a", "c"}));
  EXPECT_EQ(ParseArgs({"--", "-j"}).outcome.args, V{"-j"});
  // After "--" the same text is an argument, so the switch stays off.
  EXPECT_FALSE(ParseArgs({"--", "-j"}).json);
}

TEST(Options, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Parser::Outcome::Kind kind;
    std::string message;
  };
  // In the "-t", "-1" case the second argument looks like an option, so it is not taken as the
  // value. The help cases expect an empty message, since only errors set one.
  const Case cases[] = {
      {{"-x"}, Parser::Outcome::kError, "unknown flag `x'"},
      {{"--nope"}, Parser::Outcome::kError, "unknown flag `nope'"},
      {{"-t"}, Parser::Outcome::kError, "expected argument for flag `-t, --trace'"},
      {{"-t", "-1"}, Parser::Outcome::kError, "expected argument for flag `-t, --trace'"},
      {{"-R"}, Parser::Outcome::kError, "expected argument for flag `-R, --remove'"},
      {{"--once=yes"}, Parser::Outcome::kError, "bool flag `-1, --once' cannot have an argument"},
      {{"-1", "-h"}, Parser::Outcome::kHelp, ""},
      {{"--help"}, Parser::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome.kind, c.kind);
    EXPECT_EQ(p.outcome.message, c.message);
  }
  // Both option rows and the help row have a left part of 12 characters, so no padding appears
  // before the two separating spaces.
  Parser parser("kvz-ssl-cache");
  std::string add;
  bool json = false;
  parser.Value('a', "add", &add, "Append certificate to cache");
  parser.Switch('j', "json", &json, "Output in JSON format");
  EXPECT_EQ(parser.Help(),
            "Usage:\n"
            "  kvz-ssl-cache [OPTIONS]\n"
            "\n"
            "Application Options:\n"
            "  -a, --add=  Append certificate to cache\n"
            "  -j, --json  Output in JSON format\n"
            "\n"
            "Help Options:\n"
            "  -h, --help  Show this help message\n");
}

}  // namespace
}  // namespace sslcache::options
