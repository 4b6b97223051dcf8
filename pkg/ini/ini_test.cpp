/*
 * Checks the INI reader on one text that mixes its accepted forms, then on malformed lines and a
 * file that doesn't exist.
 */
#include "pkg/ini/ini.h"

#include <gtest/gtest.h>

namespace vigil::ini {
namespace {

TEST(Ini, DefaultSectionCommentsAndLongLines) {
  // Long enough to show that a line isn't cut at a fixed buffer size; its "\r\n" end must not
  // count towards the 5000.
  std::string long_value(5000, 'x');
  auto f = Parse("a = 1\n; comment\n# comment\n\n[DEFAULT]\nb: two words \n[other]\na = 9\n"
                 "c = \"quoted\"\nlong = " + long_value + "\r\n");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->Get("DEFAULT", "a"), "1");
  EXPECT_EQ(f->Get("DEFAULT", "b"), "two words");
  EXPECT_EQ(f->Get("other", "a"), "9");
  EXPECT_EQ(f->Get("other", "c"), "quoted");
  EXPECT_EQ(f->Get("other", "long")->size(), 5000u);
  EXPECT_FALSE(f->Get("DEFAULT", "A").has_value());  // keys are case-sensitive
  // Every key line in order, with its section and line, for reports on unknown keys.
  ASSERT_EQ(f->Entries().size(), 5u);
  EXPECT_EQ(f->Entries()[1].key, "b");
  EXPECT_EQ(f->Entries()[1].section, "DEFAULT");
  EXPECT_EQ(f->Entries()[1].line, 6u);
  EXPECT_EQ(f->Entries()[2].section, "other");
}

TEST(Ini, SyntaxErrors) {
  EXPECT_FALSE(Parse("just words\n").has_value());
  EXPECT_FALSE(Parse("[open\n").has_value());
  auto missing = Load("/nonexistent/vigild.conf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}

}  // namespace
}  // namespace vigil::ini
