/*
 * Drives a small command tree through Execute and compares what comes out: the command that ran,
 * the success flag, the two buffers and the values the action saw. Tree builds the fixture, whose
 * zeta action writes its flags and arguments into a string the caller owns, since they would
 * otherwise not show. Further tests compare generated help texts in full and the column padding of
 * AlignedTable.
 */
#include "internal/cmdtree/command.h"

#include <gtest/gtest.h>

#include "internal/cmdtree/table.h"

namespace vigil::cmdtree {
namespace {

using Args = std::vector<std::string>;

// root -> {zeta (max 1 arg, --owner/--since/--json), alpha (group) -> {leaf (exactly 2)}}
std::unique_ptr<Command> Tree(std::string* seen) {
  auto root = std::make_unique<Command>("tool", "A tool");
  auto zeta = std::make_unique<Command>("zeta [x]", "Zeta things");
  zeta->args = MaximumNArgs(1);
  zeta->AddStringFlag("owner", "", "Filter by rule owner");
  zeta->AddStringFlag("since", "today", "Time window");
  zeta->AddBoolFlag("json", "Output raw JSON");
  // The action keeps the raw pointer, so the string must outlive the last Execute on the tree.
  zeta->run = [seen](Command& c, const Args& a) -> Status {
    *seen = fmt::format("owner={} since={} json={} args={}", c.StringFlag("owner"),
                        c.StringFlag("since"), c.BoolFlag("json"), fmt::join(a, ","));
    return {};
  };
  auto alpha = std::make_unique<Command>("alpha", "Alpha group");
  // Without this check `alpha extra` would reach the action and print help instead of the "unknown
  // command" error, as RunResolved refuses leftover words by itself just for the root.
  alpha->args = NoArgs();
  alpha->run = [](Command& c, const Args&) -> Status {
    c.Out() += c.HelpText();
    return {};
  };
  auto leaf = std::make_unique<Command>("leaf <a> <b>", "Leaf");
  leaf->args = ExactArgs(2);
  leaf->run = [](Command& c, const Args& a) -> Status {
    if (a[0] == "fail") return Fail("it failed");
    c.Out() += a[0] + a[1];
    return {};
  };
  alpha->AddCommand(std::move(leaf));
  root->AddCommand(std::move(zeta));
  root->AddCommand(std::move(alpha));
  root->AddHelpCommand();
  return root;
}

TEST(Command, ParsingAndErrors) {
  struct Case {
    Args args;
    std::string ran, out_contains, err, seen;
  };
  // In the zeta rows that expect an error, an empty seen shows that the action was not reached.
  // "-5" counts as an argument because a digit follows the dash.
  const Case cases[] = {
      {{"zeta"}, "zeta", "", "", "owner= since=today json=false args="},
      {{"zeta", "--owner", "bob", "x", "--json"},
       "zeta",
       "",
       "",
       "owner=bob since=today json=true args=x"},
      {{"zeta", "--owner=bob", "--since=1h", "--json=false"},
       "zeta",
       "",
       "",
       "owner=bob since=1h json=false args="},
      {{"zeta", "--", "--json"}, "zeta", "", "", "owner= since=today json=false args=--json"},
      {{"zeta", "-5"}, "zeta", "", "", "owner= since=today json=false args=-5"},
      {{"zeta", "a", "b"}, "zeta", "", "Error: accepts at most 1 arg(s), received 2\n", ""},
      {{"zeta", "--bogus"}, "zeta", "", "Error: unknown flag: --bogus\n", ""},
      {{"zeta", "-x"}, "zeta", "", "Error: unknown shorthand flag: 'x' in -x\n", ""},
      {{"zeta", "--owner"}, "zeta", "", "Error: flag needs an argument: --owner\n", ""},
      {{"zeta", "--json=maybe"},
       "zeta",
       "",
       "Error: invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n",
       ""},
      {{"alpha", "leaf", "a"}, "leaf", "", "Error: accepts 2 arg(s), received 1\n", ""},
      {{"alpha", "leaf", "a", "b"}, "leaf", "ab", "", ""},
      {{"alpha", "leaf", "fail", "b"}, "leaf", "", "Error: it failed\n", ""},
      {{"alpha", "extra"},
       "alpha",
       "",
       "Error: unknown command \"extra\" for \"tool alpha\"\n",
       ""},
      {{"nope"}, "tool", "", "Error: unknown command \"nope\" for \"tool\"\n", ""},
      {{}, "tool", "Usage:\n  tool [command]\n", "", ""},
      {{"alpha"}, "alpha", "Usage:\n  tool alpha [flags]\n  tool alpha [command]\n", "", ""},
      {{"zeta", "--help"}, "zeta", "Usage:\n  tool zeta [x] [flags]\n", "", ""},
      {{"help", "alpha", "leaf"}, "help", "Usage:\n  tool alpha leaf <a> <b> [flags]\n", "", ""},
      {{"help", "nope"}, "help", "Unknown help topic [nope]\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::string seen;
    // A fresh tree per row: flag values and both buffers would otherwise carry over from the row
    // before.
    auto root = Tree(&seen);
    auto ex = root->Execute(c.args);
    EXPECT_EQ(ex.command->Name(), c.ran);
    EXPECT_EQ(ex.status.has_value(), c.err.empty());
    EXPECT_EQ(root->Err(), c.err);
    // An empty out_contains is found at position 0, so such rows say nothing about the output.
    EXPECT_NE(root->Out().find(c.out_contains), std::string::npos) << root->Out();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Command, GeneratedHelpListsCommandsSortedWithFlags) {
  std::string seen;
  auto root = Tree(&seen);
  // HelpText returns its text and leaves the buffers alone, so the Out check below sees just the
  // second help. Commands come out sorted although zeta was added first.
  EXPECT_EQ(root->HelpText(),
            "A tool\n\n"
            "Usage:\n  tool [command]\n\n"
            "Available Commands:\n"
            "  alpha  Alpha group\n"
            "  help   Help about any command\n"
            "  zeta   Zeta things\n\n"
            "Flags:\n  -h, --help   help for tool\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  root->Execute({"zeta", "-h"});
  // With its four leading blanks the cell for "--owner string" has 18 characters, the longest
  // here; padding adds 3, so each help text starts 21 characters after the start of its cell.
  EXPECT_EQ(root->Out(),
            "Zeta things\n\n"
            "Usage:\n  tool zeta [x] [flags]\n\n"
            "Flags:\n"
            "  -h, --help           help for zeta\n"
            "      --owner string   Filter by rule owner\n"
            "      --since string   Time window (default \"today\")\n"
            "      --json           Output raw JSON\n");
}

TEST(AlignedTable, PadsAllButTheLastColumn) {
  // Column one is as wide as "dddd" plus two blanks, column two as "BBB" plus two; the last column
  // gets no trailing blanks.
  EXPECT_EQ(AlignedTable({{"A", "BBB", "C"}, {"dddd", "e", "ffff"}}),
            "A     BBB  C\n"
            "dddd  e    ffff\n");
}

}  // namespace
}  // namespace vigil::cmdtree
