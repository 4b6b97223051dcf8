/*
 * Pins the accepted spellings, numeric values and exact error texts of the vocabulary parsers and
 * name lookups. Each test calls the functions directly with literal input and shares no state with
 * the others. Changing a message or reordering the variables breaks these checks.
 */
#include "tessark/types.h"

#include <gtest/gtest.h>

namespace tessark {
namespace {

TEST(Variables, ParseAndName) {
  EXPECT_EQ(*variables::Parse("args"), RuleVariable::kArgs);
  EXPECT_EQ(*variables::Parse("Args"), RuleVariable::kArgs);
  // These numbers are spread along the list, so an enumerator inserted or removed before one of
  // them shifts it and fails the test.
  EXPECT_EQ(static_cast<int>(*variables::Parse("ARGS")), 41);
  EXPECT_EQ(static_cast<int>(*variables::Parse("TX")), 63);
  EXPECT_EQ(static_cast<int>(*variables::Parse("IP")), 91);
  EXPECT_EQ(static_cast<int>(*variables::Parse("SCRIPT_USERNAME")), 110);
  auto bad = variables::Parse("ARGS ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown variable");
  // 111 is the first number past the table and 255 the largest a uint8_t can hold.
  EXPECT_EQ(variables::Name(static_cast<RuleVariable>(111)), "INVALID_VARIABLE");
  EXPECT_EQ(variables::Name(static_cast<RuleVariable>(255)), "INVALID_VARIABLE");
  EXPECT_EQ(variables::Name(RuleVariable::kUnknown), "UNKNOWN");
}

TEST(Vocabularies, PhaseTable) {
  struct Case {
    std::string_view in;
    int want;
  };
  // A want of 0 means the text must be rejected, which works because 0 is never a valid parse
  // result. "05" shows that leading zeros are accepted.
  const Case cases[] = {{"5", 5},        {"logging", 5}, {"05", 5}, {"request", 2},
                        {"response", 4}, {"1", 1},       {"0", 0},  {"6", 0},
                        {"Logging", 0},  {"", 0},        {"x", 0}};
  for (const auto& c : cases) {
    // Adds the input to failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto p = ParseRulePhase(c.in);
    if (c.want == 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), "invalid phase " + std::string(c.in));
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, c.want);
    }
  }
}

TEST(Vocabularies, SeverityTable) {
  EXPECT_EQ(*ParseRuleSeverity("CRITICAL"), RuleSeverity::kCritical);
  EXPECT_EQ(*ParseRuleSeverity("7"), RuleSeverity::kDebug);
  EXPECT_EQ(ParseRuleSeverity("8").error().text(), "invalid severity: 8");
  // A single character that is not a digit reports the number parser's own error, not "unknown
  // severity".
  EXPECT_NE(ParseRuleSeverity("x").error().text().find("invalid syntax"), std::string::npos);
  EXPECT_EQ(ParseRuleSeverity("10").error().text(), "unknown severity: 10");
  EXPECT_EQ(ParseRuleSeverity("-1").error().text(), "unknown severity: -1");
  EXPECT_EQ(SeverityName(RuleSeverity::kNotice), "notice");
  EXPECT_EQ(SeverityName(static_cast<RuleSeverity>(9)), "unknown");
}

TEST(Vocabularies, EngineModesAndParts) {
  EXPECT_EQ(*ParseRuleEngineStatus("DETECTIONONLY"), RuleEngineStatus::kDetectionOnly);
  // The message quotes the text as it was given, before lower-casing.
  EXPECT_EQ(ParseRuleEngineStatus("detection only").error().text(),
            "invalid rule engine status: \"detection only\"");
  EXPECT_EQ(*ParseAuditEngineStatus("RelevantOnly"), AuditEngineStatus::kRelevantOnly);
  EXPECT_EQ(ParseAuditEngineStatus("x").error().text(), "invalid audit engine status: x");
  EXPECT_EQ(*ParseAuditLogParts("ABCFHZ"), "BCFH");
  EXPECT_EQ(*ParseAuditLogParts("AZ"), "");
  EXPECT_EQ(ParseAuditLogParts("ABZZ").error().text(), "invalid audit log parts \"ABZZ\"");
  EXPECT_EQ(ParseAuditLogParts("BZ").error().text(), "audit log parts is required to start with A");
  EXPECT_EQ(ParseAuditLogParts("").error().text(), "audit log parts is required to start with A");
  EXPECT_EQ(ParseAuditLogParts("AB").error().text(), "audit log parts is required to end with Z");
  // "A" passes the first check and fails the second, since one letter cannot serve as both ends.
  EXPECT_EQ(ParseAuditLogParts("A").error().text(), "audit log parts is required to end with Z");
  EXPECT_FALSE(ParseAuditLogParts("AbZ"));
}

}  // namespace
}  // namespace tessark
