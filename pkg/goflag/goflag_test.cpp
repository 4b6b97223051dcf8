/*
 * Checks option parsing and the usage text against fixed expectations. Local variables serve as
 * the targets, so each check reads both the returned outcome and the variables that parsing
 * changed.
 */
#include "pkg/goflag/goflag.h"

#include <gtest/gtest.h>

namespace vigil::goflag {
namespace {

TEST(FlagSet, ParsesLikeGo) {
  std::string path = "/default.sock";
  bool verbose = false;
  FlagSet fs("prog");
  fs.String("path", &path, "socket path");
  fs.Bool("verbose", &verbose, "print more");

  auto r = fs.Parse({"--path=/x.sock", "-verbose", "1.2.3.4", "-path", "/ignored"});
  ASSERT_EQ(r.kind, FlagSet::Outcome::kRun);
  EXPECT_EQ(path, "/x.sock");
  EXPECT_TRUE(verbose);
  EXPECT_EQ(r.args, (std::vector<std::string>{"1.2.3.4", "-path", "/ignored"}));

  // The same set is parsed again: verbose goes from true back to false, and "--" is dropped while
  // "-x" after it is kept.
  EXPECT_EQ(fs.Parse({"-verbose=false", "--", "-x"}).args, (std::vector<std::string>{"-x"}));
  EXPECT_FALSE(verbose);
  fs.Parse({"-path", "/y.sock"});
  EXPECT_EQ(path, "/y.sock");

  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome::Kind kind;
    std::string message;
  };
  // Messages are compared in full, since callers print them. "---path" fails on its syntax before
  // any lookup, although "path" is registered.
  const Case cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-path"}, FlagSet::Outcome::kError, "flag needs an argument: -path"},
      {{"-verbose=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---path"}, FlagSet::Outcome::kError, "bad flag syntax: ---path"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first argument.
    SCOPED_TRACE(c.args.front());
    auto o = fs.Parse(c.args);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(FlagSet, UsageSortedWithDefaults) {
  // One option of each type has a default worth showing and one does not: an empty text and false
  // print no default.
  std::string b = "x", a;
  bool on = true, off = false;
  FlagSet fs("prog");
  // Registered out of order on purpose, so the output below proves the sorting.
  fs.String("b", &b, "text b");
  fs.String("a", &a, "text a");
  fs.Bool("on", &on, "starts on");
  fs.Bool("off", &off, "starts off");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -a string\n    \ttext a\n"
            "  -b string\n    \ttext b (default \"x\")\n"
            "  -off\n    \tstarts off\n"
            "  -on\n    \tstarts on (default true)\n");
}

}  // namespace
}  // namespace vigil::goflag
