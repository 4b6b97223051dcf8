#include "internal/clirpc/terminal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clirpc/json_out.h"

namespace vigil::clirpc {
namespace {

TEST(EscapeControls, Table) {
  struct Case {
    std::string_view in;
    bool keep_line_breaks;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text, \"quotes\" and \\", false, "plain text, \"quotes\" and \\"},
      {"a\nb\tc\r", false, "a\\nb\\tc\\r"},
      {"a\nb\tc\r", true, "a\nb\tc\\r"},
      {"\x1b]0;title\x07\x1b[2J", true, "\\u001b]0;title\\u0007\\u001b[2J"},
      {std::string_view("\0\x7f", 2), false, "\\u0000\\u007f"},
      {"\xC2\x9B"
       "2J",
       false, "\\u009b2J"},  // the C1 control CSI, as UTF-8
      {"\x9B"
       "2J",
       false, "\\x9b2J"},  // the same as a bare byte (8-bit terminals)
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xEF\xBF\xBD",
       false,
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in, c.keep_line_breaks), c.want);
  }
}

// Output that is JSON stays JSON with the same values: its encoder already escaped C0 controls,
// and the escapes added for the C1 range are JSON's own.
TEST(EscapeControls, KeepsJsonValid) {
  const nlohmann::ordered_json doc = {{"label",
                                       "a\x1b[1m\xC2\x9B"
                                       "b\n"}};
  const std::string text = EncodeJsonIndent(doc) + "\n";
  const std::string shown = EscapeControls(text, true);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json::parse(shown), doc);
}

}  // namespace
}  // namespace vigil::clirpc
