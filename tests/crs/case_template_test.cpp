/*
 * Runs ExpandTemplate over a table of short templates and one long repeat, comparing the whole
 * expansion on success but just the start of the message on failure. The rows share no state, so
 * their order does not matter, and the scoped trace prints the input of a failing row.
 */
#include "tests/crs/case_template.h"

#include <gtest/gtest.h>

namespace vigil::crs {
namespace {

TEST(ExpandTemplate, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the expansion, or the start of the error when err is set
    bool err = false;
  };
  const std::string long_run(70000, 'a');
  // Neighbouring actions join with nothing between them and integers print in decimal, so 0x10
  // followed by -3 is expected as "16-3".
  const Case cases[] = {
      {"plain a=b&c={d} }} {", "plain a=b&c={d} }} {"},
      {R"({{ "a" | repeat 3 }}|{{repeat 2 "xy"}})", "aaa|xyxy"},
      {R"(<{{ repeat 2 (repeat 2 "ab") }}>)", "<abababab>"},
      {R"({{ `r\n` }}{{ "\x41\u00e9\t\"" }}{{ 0x10 }}{{ -3 }})", "r\\nA\xC3\xA9\t\"16-3"},
      {"a  \n {{- \"b\" -}} \n c", "abc"},
      {"x{{/* note */}}y {{- /* gone */ -}} z", "xyz"},
      {R"({{ "}}" }})", "}}"},
      {R"({{ "a" | repeat 0 }}end)", "end"},
      {R"({{ "a" | printf "%s" }})", "function \"printf\" not defined", true},
      {R"({{ "a" | repeat }})", "wrong number of args for repeat", true},
      {R"({{ "a" | repeat "3" }})", "repeat: count is a string", true},
      {R"({{ 3 | repeat "a" }})", "repeat: count is a string", true},
      {R"({{ "a" | repeat -1 }})", "repeat: negative count", true},
      {R"({{ "a" | repeat 99999999999 }})", "repeat: the result would exceed", true},
      {R"({{ "a" "b" }})", "can't give argument to non-function", true},
      {R"({{ "a" | "b" }})", "non executable command", true},
      {R"({{ "a" )", "unclosed action", true},
      {R"({{ "a }})", "unterminated quoted string", true},
      {"{{}}", "missing value for command", true},
      {"{{ (repeat 1 \"a\" }}", "unclosed left paren", true},
      {"{{ .Data }}", "unexpected \".\" in action", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ExpandTemplate(c.in);
    if (c.err) {
      // A fatal assertion leaves the whole test, so error() is not read from a result that holds a
      // value; the rows after it do not run.
      ASSERT_FALSE(got) << *got;
      // Only the prefix is compared, which leaves the rest of the message free to carry details.
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Long runs, as the protocol cases use them for length limits.
  auto big = ExpandTemplate(R"(v={{ "a" | repeat 70000 }})");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, "v=" + long_run);
}

}  // namespace
}  // namespace vigil::crs
