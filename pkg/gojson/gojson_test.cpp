/*
 * Pins how JSON text is read, queried and written back, with Go's encoding/json as the yardstick
 * for results and error wording. Text becomes a Json document through ParseWhole or ParseFirst,
 * the Read functions and StringList take typed values out of it, and the Encode functions turn it
 * into text again. The tests share no state, so they can run in any order.
 */
#include "pkg/gojson/gojson.h"

#include <gtest/gtest.h>

namespace vigil::gojson {
namespace {

TEST(GoJson, ParseLikeGo) {
  struct Case {
    std::string text;
    bool whole_ok;
    std::string first;  // ParseFirst's value, re-encoded; "" when it fails
  };
  const Case cases[] = {
      {R"({"a":1})", true, R"({"a":1})"},
      {R"( [1,2] )", true, "[1,2]"},
      {R"({"a":1} {"b":2})", false, R"({"a":1})"},
      {"\"\xff\"", true, "\"\xef\xbf\xbd\""},  // invalid UTF-8 is read as U+FFFD
      {"", false, ""},
      {"nul", false, ""},
      {std::string(10001, '[') + std::string(10001, ']'), false, ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes so that a failure in the case of 20002 brackets doesn't flood the log.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(ParseWhole(c.text).has_value(), c.whole_ok);
    auto first = ParseFirst(c.text);
    EXPECT_EQ(first ? Encode(*first) : "", c.first);
  }
  EXPECT_EQ(ParseWhole(" ").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseFirst(" \n").error().text(), "EOF");
  EXPECT_EQ(ParseWhole("[1,2").error().text().find("[json.exception"), std::string::npos);
  // A value is complete only once its end is seen.
  EXPECT_EQ(FirstValueEnd(R"({"a":"}")", false), std::string::npos);
  // The brace at index 6 is inside the string and doesn't count; the object closes at index 8, so
  // its end is 9.
  EXPECT_EQ(FirstValueEnd(R"({"a":"}"} x)", false), 9u);
  // Digits have no closing byte: more of them could follow, so the end is known only when the flag
  // is true.
  EXPECT_EQ(FirstValueEnd("12", false), std::string::npos);
  EXPECT_EQ(FirstValueEnd("12", true), 2u);
}

TEST(GoJson, RecordsLikeGo) {
  const Json doc =
      *ParseWhole(R"({"Label":"a","label":"b","LOG":true,"n":null,"num":3,"list":["x",null]})");
  // Preset so that a field left alone can be told from one that was cleared.
  std::string label = "keep";
  ASSERT_TRUE(ReadString(doc, "Rule", "label", label));
  EXPECT_EQ(label, "b");  // the last member that folds to the name
  std::string n = "keep";
  ASSERT_TRUE(ReadString(doc, "Rule", "n", n));
  EXPECT_EQ(n, "keep");  // null leaves the field
  ASSERT_TRUE(ReadString(doc, "Rule", "missing", n));
  EXPECT_EQ(n, "keep");
  EXPECT_EQ(ReadString(doc, "Rule", "num", n).error().text(),
            "json: cannot unmarshal number into Go struct field Rule.num of type string");
  bool log = false;
  ASSERT_TRUE(ReadBool(doc, "Rule", "log", log));
  EXPECT_TRUE(log);
  EXPECT_EQ(ReadBool(doc, "Rule", "label", log).error().text(),
            "json: cannot unmarshal string into Go struct field Rule.label of type bool");
  auto list = StringList(*MemberFold(doc, "LIST"));
  ASSERT_TRUE(list);
  // Inside a list null becomes an empty string, unlike a null member, which leaves its field
  // untouched.
  EXPECT_EQ(*list, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(StringList(Json::parse("[1]")).error().text(),
            "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(StringList(Json::parse("{}")).error().text(),
            "json: cannot unmarshal object into Go value of type []string");
}

TEST(GoJson, EncodeLikeGo) {
  Json v = Json::object();
  // Inserted as b, a, c, d and expected back in that order: Encode keeps insertion order, where
  // EncodeSorted doesn't.
  v["b"] = "<a&b>";
  v["a"] = Json::array();
  v["c"] = Json::object();
  // The last number is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly.
  v["d"] = {1, -2, 18446744073709551615u};
  EXPECT_EQ(Encode(v),
            R"({"b":"\u003ca\u0026b\u003e","a":[],"c":{},"d":[1,-2,18446744073709551615]})");
  EXPECT_EQ(EncodeIndent(Json{{"x", Json::array({true, nullptr})}}),
            "{\n  \"x\": [\n    true,\n    null\n  ]\n}");
  // As maps: sorted by bytes at every level, inside lists too.
  EXPECT_EQ(EncodeSorted(*ParseWhole(R"({"b":[{"y":1,"x":2}],"\u00e9":0,"B":{"z":{},"a":[]}})")),
            "{\"B\":{\"a\":[],\"z\":{}},\"b\":[{\"x\":2,\"y\":1}],\"\xc3\xa9\":0}");
}

}  // namespace
}  // namespace vigil::gojson
