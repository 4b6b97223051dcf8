/*
 * Runs GlobFiles against listers made of lambdas, so the results depend on the listed names alone
 * and no real directory is touched.
 */
#include "pkg/base/glob.h"

#include <gtest/gtest.h>

namespace vigil::base {
namespace {

TEST(Glob, MalformedPatternFailsBeforeAnyListing) {
  int listed = 0;
  auto r = GlobFiles("/rules/[.conf", [&](const std::string&) {
    ++listed;
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"a.conf"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "syntax error in pattern");
  EXPECT_EQ(listed, 0);
}

TEST(Glob, MatchesPerDirectorySorted) {
  // The names come back unsorted on purpose: "b" before "a" shows that directories are sorted too,
  // and "y.txt" must be dropped.
  auto r = GlobFiles("/r/*/*.conf", [](const std::string& dir) -> std::optional<std::vector<std::string>> {
    if (dir == "/r") return std::vector<std::string>{"b", "a"};
    if (dir == "/r/a") return std::vector<std::string>{"z.conf", "y.txt", "x.conf"};
    if (dir == "/r/b") return std::vector<std::string>{".h.conf"};
    return std::nullopt;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"/r/a/x.conf", "/r/a/z.conf", "/r/b/.h.conf"}));
}

}  // namespace
}  // namespace vigil::base
