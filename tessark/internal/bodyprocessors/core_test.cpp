#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessark/internal/bodyprocessors/json_flatten.h"
#include "tessark/internal/bodyprocessors/media_type.h"
#include "tessark/internal/bodyprocessors/multipart_reader.h"
#include "tessark/internal/bodyprocessors/query.h"
#include "tessark/internal/bodyprocessors/xml_reader.h"

namespace tessark::bodyprocessors {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Flatten(std::string_view doc, vigil::Status* status = nullptr) {
  Pairs out;
  auto st = FlattenJSON(doc, [&](std::string_view k, std::string_view v) {
    out.emplace_back(std::string(k), std::string(v));
  });
  if (status) *status = st;
  return out;
}

TEST(FlattenJSON, Table) {
  struct Case {
    std::string_view doc;
    Pairs want;
  };
  const Case cases[] = {
      {R"({"a":{"b":1},"c":[true,null]})",
       {{"json.a.b", "1"}, {"json.c.0", "true"}, {"json.c.1", ""}, {"json.c", "2"}}},
      {"[]", {}},
      {"{}", {}},
      {"[5]", {{"json.0", "5"}, {"json", "1"}}},
      {R"("x")", {{"json.0", "x"}, {"json", "1"}}},
      {"1.50", {{"json.0", "1.50"}, {"json", "1"}}},
      {R"({"n":-1.0e+3,"s":"a\u0041\"b"})", {{"json.n", "-1.0e+3"}, {"json.s", "aA\"b"}}},
      {R"([[1,2],[]])", {{"json.0.0", "1"}, {"json.0.1", "2"}, {"json.0", "2"}, {"json", "2"}}},
      // Lenient: what came before the fault is kept, no error.
      {R"({"a":"1","b":)", {{"json.a", "1"}}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    vigil::Status st;
    EXPECT_EQ(Flatten(c.doc, &st), c.want);
    EXPECT_TRUE(st);
  }
}

TEST(FlattenJSON, DeepNestingFailsCleanly) {
  std::string deep(1'000'000, '[');
  vigil::Status st;
  Flatten(deep, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: nesting deeper than 512 levels");
  std::string ok(100, '[');
  ok += "1" + std::string(100, ']');
  Flatten(ok, &st);
  EXPECT_TRUE(st);
}

TEST(ParseMediaType, Table) {
  struct Case {
    std::string_view in;
    std::string type;
    std::map<std::string, std::string> params;
    std::string err;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}, ""},
      {"Multipart/Form-Data; BOUNDARY=\"a b\"", "multipart/form-data", {{"boundary", "a b"}}, ""},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"",
       "form-data",
       {{"name", "f"}, {"filename", "C:\\dir\\a.txt"}},
       ""},
      {"text/plain;", "text/plain", {}, ""},
      {"attachment; filename*=UTF-8''%e2%82%ac%20rates",
       "attachment",
       {{"filename", "\xe2\x82\xac rates"}},
       ""},
      {"message/x; title*0=\"a\"; title*1=\"b\"", "message/x", {{"title", "ab"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text/plain; a", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto mt = ParseMediaType(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(mt);
      EXPECT_EQ(mt.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(mt) << mt.error().text();
    EXPECT_EQ(mt->type, c.type);
    EXPECT_EQ(mt->params, c.params);
  }
  EXPECT_EQ(CanonicalHeaderKey("content-DISPOSITION"), "Content-Disposition");
}

TEST(MultipartReader, PartsHeadersAndEndings) {
  const std::string body =
      "preamble\r\n"
      "--xyz\r\n"
      "content-disposition: form-data; name=\"a\"\r\n"
      "x-folded: one\r\n"
      "  two\r\n"
      "\r\n"
      "va\r\n--xyzNOT\r\n"
      "\r\n--xyz\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "--xyz--\r\n"
      "epilogue";
  MultipartReader r(body, "xyz");
  auto p1 = r.Next();
  ASSERT_TRUE(p1 && p1->has_value());
  EXPECT_EQ((*p1)->content, "va\r\n--xyzNOT\r\n");
  ASSERT_EQ((*p1)->headers.size(), 2u);
  EXPECT_EQ((*p1)->headers[0].first, "Content-Disposition");
  EXPECT_EQ((*p1)->headers[1].second, "one two");
  auto p2 = r.Next();
  ASSERT_TRUE(p2 && p2->has_value());
  EXPECT_EQ((*p2)->content, "");
  auto end = r.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());

  // Bare "\n" line ends, decided by the first boundary.
  MultipartReader lf("--b\nA: 1\n\nval\n--b--\n", "b");
  auto p = lf.Next();
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->content, "val");

  // No closing boundary: the part carries what was there and an error.
  MultipartReader cut("--b\r\nA: 1\r\n\r\npartial", "b");
  auto c = cut.Next();
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->content, "partial");
  ASSERT_TRUE((*c)->content_error);
  EXPECT_EQ((*c)->content_error->text(), "unexpected EOF");

  MultipartReader none("no boundary at all", "b");
  auto n = none.Next();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "multipart: NextPart: EOF");

  MultipartReader empty_boundary("--\r\n", "");
  EXPECT_FALSE(empty_boundary.Next());
}

TEST(ParseQuery, DecodesAndKeepsOrder) {
  auto q = ParseQuery("a=1&b=%41%2&&a=2+3&c&=x", '&', true);
  using Q = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(q, (Q{{"a", {"1", "2 3"}}, {"b", {"A%2"}}, {"c", {""}}, {"", {"x"}}}));
}

TEST(ReadXML, AttributesAndTexts) {
  auto x = ReadXML(
      "<?xml version=\"1.0\"?>\n<r a=\"1\" b='two'>\n  <c>hello &amp; &nbsp;bye</c>\n"
      "  <d x=\"&lt;\"/>   <!-- note -->\n<![CDATA[raw <x>]]><e>unclosed</r>");
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(x->attributes, (std::vector<std::string>{"1", "two", "<"}));
  ASSERT_GE(x->texts.size(), 2u);
  EXPECT_EQ(x->texts[0],
            "hello & \xc2\xa0"
            "bye");
  EXPECT_EQ(x->texts.back(), "unclosed");
}

TEST(ReadXML, NoEntityExpansionAndDepthCap) {
  auto x = ReadXML(
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY i \"INNER\">]>"
      "<r>&e;&i;</r>");
  ASSERT_TRUE(x);
  // Entity references of the document stay as written: nothing is read or expanded.
  ASSERT_FALSE(x->texts.empty());
  EXPECT_EQ(x->texts.back(), "&e;&i;");
  for (const auto& t : x->texts) EXPECT_EQ(t.find("root:"), std::string::npos);
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  auto d = ReadXML(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "xml: nesting deeper than 256 levels");
}

}  // namespace
}  // namespace tessark::bodyprocessors
