/*
 * Feeds JSON bodies through DecodeObject and then one of four validators, and compares the
 * resulting message with the exact text expected. Check joins the two steps, so a table row needs
 * just an operation, a body and a message, while Matchers and Create build the longer bodies. The
 * first test pins down which check reports first and where the limits lie; the second looks at the
 * values that accepted bodies yield. Rows share no state, so their order in the table does not
 * matter.
 */
#include "internal/uam/validate.h"

#include <gtest/gtest.h>

namespace vigil::uam {
namespace {

// Picks the validator that Check runs. A new enumerator needs its own case there: the switch has
// no default, and a value that falls through leaves the error empty, which reads as a pass.
enum class Op { kCreate, kUpdate, kSettings, kVisibility };

// The message of the first failing check, or "" when the body passes.
std::string Check(Op op, std::string_view body) {
  auto obj = DecodeObject(body, false);
  // Decoding failures return before status and code are compared, so their rows pin down the
  // message alone.
  if (!obj) return obj.error().message;
  // Stays empty when the validator accepts the body, and its empty message is then what the caller
  // gets.
  HttpError e;
  switch (op) {
    case Op::kCreate:
      // The four results differ in value type but share the error type, so each case copies the
      // error out into one common variable.
      if (auto r = ValidateRuleCreate(*obj); !r) e = r.error();
      break;
    case Op::kUpdate:
      if (auto r = ValidateRuleUpdate(*obj); !r) e = r.error();
      break;
    case Op::kSettings:
      if (auto r = ValidateSettings(*obj); !r) e = r.error();
      break;
    case Op::kVisibility:
      if (auto r = ValidateVisibility(*obj); !r) e = r.error();
      break;
  }
  // A refusal by a validator must carry this status and code, which spares the table two columns.
  // EXPECT is used because ASSERT needs a function that returns void.
  if (!e.message.empty()) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, "validation_failed");
  }
  return e.message;
}

// Builds a paths object with n equal prefix matchers; Matchers(2) lists /a twice. The value is
// pasted in unescaped, so it must hold no quote or backslash. Repeated entries are no error in
// themselves: 32 equal ones pass.
std::string Matchers(int n, const std::string& value = "/a") {
  std::string out = R"({"mode":"include","matchers":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"value":")" + value + R"(","condition":"prefix"})";
  }
  return out + "]}";
}

// A creation body whose domain and cookie_ttl are valid, so that a refusal stems from `extra`.
// That text lands before the closing brace and has to begin with a comma, as in `,"label":7`, or
// be empty.
std::string Create(const std::string& extra) {
  return R"({"domain":"a.test","cookie_ttl":"1h")" + extra + "}";
}

// Keys are strict at the top level and in paths, where "Label" and "Mode" are unknown fields, but
// not inside a matcher, where "VALUE" is accepted and "other" ignored. With two faults in one
// body, the order of the members does not decide: owner stands before id, yet id is reported.
TEST(UamValidate, Messages) {
  // Shared by the missing, null and unparsable cases: "60" lacks a unit and "4d" uses one that is
  // not accepted. "9s" does parse, and so gets the range message instead.
  const std::string ttl_msg = "cookie_ttl must be a valid duration string (e.g. \"60m\")";
  struct Case {
    Op op;
    std::string body;
    std::string want;
  };
  // Limits come as pairs of the last accepted and the first refused value: 253 and 254 bytes of
  // domain, 10s and 9s, 72h and 73h, 32 and 33 matchers. The 20000 nested brackets must end in an
  // ordinary refusal, however deep the nesting.
  const Case cases[] = {
      // Body decoding.
      {Op::kCreate, "", "request body must be a JSON object"},
      {Op::kCreate, "[1]", "request body must be a JSON object"},
      {Op::kCreate, "\"x\"", "request body must be a JSON object"},
      {Op::kCreate, "{} {}", "request body must be a JSON object"},
      {Op::kCreate, R"({"domain":)", "request body must be a JSON object"},
      {Op::kCreate, std::string(20000, '[') + std::string(20000, ']'),
       "request body must be a JSON object"},
      {Op::kCreate, "null", "domain must be a non-empty hostname"},
      // Creation, in check order.
      {Op::kCreate, Create(R"(,"id":5)"),
       "field \"id\" is read-only and cannot be set by the client"},
      {Op::kCreate, Create(R"(,"owner":"x","id":5)"),
       "field \"id\" is read-only and cannot be set by the client"},
      {Op::kCreate, Create(R"(,"owner":"x")"),
       "field \"owner\" is read-only and cannot be set by the client"},
      {Op::kCreate, Create(R"(,"active":true)"), "unknown field \"active\""},
      {Op::kCreate, Create(R"(,"Label":"x")"), "unknown field \"Label\""},
      {Op::kCreate, R"({"cookie_ttl":"1h"})", "domain must be a non-empty hostname"},
      {Op::kCreate, R"({"domain":5,"cookie_ttl":"1h"})", "domain must be a string"},
      {Op::kCreate, R"({"domain":null,"cookie_ttl":"1h"})", "domain must be a non-empty hostname"},
      {Op::kCreate, R"({"domain":"   ","cookie_ttl":"1h"})", "domain must be a non-empty hostname"},
      {Op::kCreate, R"({"domain":")" + std::string(253, 'd') + R"(","cookie_ttl":"1h"})", ""},
      {Op::kCreate, R"({"domain":")" + std::string(254, 'd') + R"(","cookie_ttl":"1h"})",
       "domain must be at most 253 characters"},
      {Op::kCreate, R"({"domain":"a.test"})", ttl_msg},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":60})", "cookie_ttl must be a string"},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":null})", ttl_msg},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"10s"})", ""},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"72h"})", ""},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"9s"})",
       "cookie_ttl must be at least 10 seconds"},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"-1h"})",
       "cookie_ttl must be at least 10 seconds"},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"73h"})",
       "cookie_ttl must be at most 3 days"},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"4d"})", ttl_msg},
      {Op::kCreate, R"({"domain":"a.test","cookie_ttl":"60"})", ttl_msg},
      {Op::kCreate, Create(R"(,"label":7)"), "label must be a string"},
      {Op::kCreate, Create(R"(,"label":null)"), ""},
      {Op::kCreate, Create(R"(,"label":")" + std::string(128, 'l') + "\""), ""},
      {Op::kCreate, Create(R"(,"label":")" + std::string(129, 'l') + "\""),
       "label must be at most 128 characters"},
      // 43 three-byte runes are 129 bytes.
      {Op::kCreate,
       Create(R"(,"label":")" +
              [] {
                // Refused at 43 characters because the limit of 128 is taken in bytes; one
                // character fewer makes 126 bytes and would fit.
                std::string s;
                for (int i = 0; i < 43; ++i) s += "\xe2\x82\xac";
                return s;
              }() +
              "\""),
       "label must be at most 128 characters"},
      {Op::kCreate, Create(R"(,"paths":null)"), ""},
      // Path matchers.
      {Op::kCreate, Create(R"(,"paths":[])"), "paths must be an object"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"include","matchers":[],"x":1})"),
       "unknown field \"x\" in paths"},
      {Op::kCreate, Create(R"(,"paths":{"Mode":"include"})"), "unknown field \"Mode\" in paths"},
      {Op::kCreate, Create(R"(,"paths":{"mode":5})"), "paths is malformed"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"include","matchers":{}})"), "paths is malformed"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"include","matchers":[5]})"), "paths is malformed"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"include","matchers":[{"value":1}]})"),
       "paths is malformed"},
      {Op::kCreate, Create(R"(,"paths":{"matchers":[]})"),
       "paths.mode is required when paths is set"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"Include","matchers":[]})"),
       "paths.mode must be one of: include, exclude"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"exclude"})"),
       "paths.matchers must contain at least one entry"},
      {Op::kCreate, Create(R"(,"paths":)" + Matchers(32)), ""},
      {Op::kCreate, Create(R"(,"paths":)" + Matchers(33)),
       "paths.matchers must contain at most 32 entries"},
      {Op::kCreate, Create(R"(,"paths":)" + Matchers(1, std::string(1024, 'v'))), ""},
      {Op::kCreate, Create(R"(,"paths":)" + Matchers(1, std::string(1025, 'v'))),
       "paths.matchers[0].value must be at most 1024 characters"},
      {Op::kCreate,
       Create(
           R"(,"paths":{"mode":"include","matchers":[{"value":"/a","condition":"prefix"},{"condition":"prefix"}]})"),
       "paths.matchers[1].value must not be empty"},
      {Op::kCreate,
       Create(
           R"(,"paths":{"mode":"include","matchers":[{"VALUE":"/a","Condition":"prefix","other":1}]})"),
       ""},
      {Op::kCreate,
       Create(R"(,"paths":{"mode":"include","matchers":[{"value":"/a","condition":"regex"}]})"),
       "paths.matchers[0].condition: invalid"},
      {Op::kCreate, Create(R"(,"paths":{"mode":"include","matchers":[null]})"),
       "paths.matchers[0].value must not be empty"},
      {Op::kCreate,
       Create(
           R"(,"paths":{"mode":"include","matchers":[{"value":"a","condition":"equals"},{"value":"(x","condition":"query_regex"}]})"),
       "paths.matchers[1].value must be a valid regex"},
      // Update.
      {Op::kUpdate, "{}", "at least one field must be provided"},
      {Op::kUpdate, "null", "at least one field must be provided"},
      {Op::kUpdate, R"({"id":1})", "field \"id\" is read-only and cannot be set by the client"},
      {Op::kUpdate, R"({"domain":"a.test"})", "unknown field \"domain\""},
      {Op::kUpdate, R"({"active":"yes"})", "active must be a boolean"},
      {Op::kUpdate, R"({"active":null})", ""},
      {Op::kUpdate, R"({"cookie_ttl":null})", ttl_msg},
      {Op::kUpdate, R"({"cookie_ttl":true})", "cookie_ttl must be a string"},
      {Op::kUpdate, R"({"cookie_ttl":"2h","active":false})", ""},
      {Op::kUpdate, R"({"paths":null})", ""},
      {Op::kUpdate, R"({"paths":"x"})", "paths must be an object"},
      // Settings and visibility.
      {Op::kSettings, R"({"enabled":true})", ""},
      {Op::kSettings, R"({"enabled":"true"})", "enabled must be a boolean"},
      {Op::kSettings, "{}", "enabled is required (value is missing in request)"},
      {Op::kSettings, R"({"enabled":null})", "enabled is required (value is missing in request)"},
      {Op::kSettings, R"({"enabled":false,"x":1})", "unknown field \"x\""},
      {Op::kVisibility, R"({"allowed_for_users":1})", "allowed_for_users must be a boolean"},
      {Op::kVisibility, "{}", "allowed_for_users is required (value is missing in request)"},
      {Op::kVisibility, R"({"enabled":true})", "unknown field \"enabled\""},
  };
  // The comparison is not fatal, so one run reports each wrong row and does not stop at the first.
  for (const auto& c : cases) {
    // Identifies a failing row by its body, cut short because the nested brackets alone take 40000
    // characters.
    SCOPED_TRACE(c.body.substr(0, 200));
    EXPECT_EQ(Check(c.op, c.body), c.want);
  }
}

// Each result is asserted before it is dereferenced, since reading the value of a std::expected
// that holds an error is undefined.
TEST(UamValidate, Values) {
  auto obj = DecodeObject(
      R"({"domain":" A.test ","cookie_ttl":"90m","label":"x","label":"BF",)"
      R"("paths":{"mode":"exclude","matchers":[{"value":"/static/","condition":"prefix"}]}})",
      false);
  ASSERT_TRUE(obj);
  auto c = ValidateRuleCreate(*obj);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Domain, " A.test ");  // stored as sent
  EXPECT_EQ(c->CookieTtl, "90m");
  EXPECT_EQ(c->Label, "BF");  // the last duplicate wins
  ASSERT_TRUE(c->Paths);
  EXPECT_EQ(c->Paths->Mode, "exclude");
  ASSERT_EQ(c->Paths->Matchers.size(), 1u);
  EXPECT_EQ(c->Paths->Matchers[0].Value, "/static/");

  // In an update null counts as a given value: false for active, empty text for label, removal for
  // paths. That is why this body passes although one without fields is refused.
  obj = DecodeObject(R"({"paths":null,"active":null,"label":null})", false);
  ASSERT_TRUE(obj);
  auto u = ValidateRuleUpdate(*obj);
  ASSERT_TRUE(u);
  // Paths is null both for removal and for a member that was not sent, so this flag has to tell
  // them apart.
  EXPECT_TRUE(u->PathsSet);
  EXPECT_EQ(u->Paths, nullptr);
  // An empty optional does not equal false, so this also proves that the field was set.
  EXPECT_EQ(u->Active, false);
  EXPECT_EQ(u->Label, "");
  // The member was not in the body. Sent as null it would have been refused, as the table above
  // shows.
  EXPECT_FALSE(u->CookieTtl);

  // Invalid UTF-8 is read as U+FFFD, as Go's decoder does, not refused.
  obj = DecodeObject("{\"domain\":\"a\xff.test\",\"cookie_ttl\":\"1h\"}", false);
  ASSERT_TRUE(obj);
  c = ValidateRuleCreate(*obj);
  ASSERT_TRUE(c);
  // The single bad byte becomes three, so the domain grows from 7 bytes to 9.
  EXPECT_EQ(c->Domain, "a\xef\xbf\xbd.test");

  // The body itself is valid, so the message can come from the read flag alone.
  EXPECT_EQ(DecodeObject("{}", true).error().message, "failed to read request body");
}

}  // namespace
}  // namespace vigil::uam
