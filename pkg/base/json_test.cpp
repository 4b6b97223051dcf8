/*
 * Compares JsonString's output byte for byte, one kind of escape at a time.
 */
#include "pkg/base/json.h"

#include <gtest/gtest.h>

namespace vigil::base {
namespace {

TEST(Json, StringsAsTheGoEncoderWritesThem) {
  EXPECT_EQ(JsonString("plain"), R"("plain")");
  EXPECT_EQ(JsonString("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  EXPECT_EQ(JsonString("<a&b>"), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(JsonString(std::string_view("\x01\x1f", 2)), R"("\u0001\u001f")");
  EXPECT_EQ(JsonString("\xE2\x80\xA8"), R"("\u2028")");
  EXPECT_EQ(JsonString("x\xffy"), R"("x\ufffdy")");
  // Valid multi-byte text passes through unescaped; the expected value is no raw string because
  // \xC3 must be read as a byte.
  EXPECT_EQ(JsonString("h\xC3\xA9"), "\"h\xC3\xA9\"");
}

}  // namespace
}  // namespace vigil::base
