#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "tessark/internal/bodyprocessors/json_flatten.h"
#include "tessark/internal/bodyprocessors/media_type.h"
#include "tessark/internal/bodyprocessors/multipart_reader.h"
#include "tessark/internal/bodyprocessors/xml_reader.h"

// Allocation failures on demand: the next this-many allocations on this thread succeed, the one
// after throws; negative never fails.
thread_local long g_allocations_before_failure = -1;

// Kept out of line: inlined into callers, GCC pairs malloc with the sized delete and warns.
[[gnu::noinline]] void* operator new(size_t n) {
  if (g_allocations_before_failure == 0) {
    g_allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (g_allocations_before_failure > 0) --g_allocations_before_failure;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tessark::bodyprocessors {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Flatten(std::string_view doc, vigil::Status* status = nullptr) {
  Pairs out;
  auto st = FlattenJSON(doc, [&](std::string_view k, std::string_view v) -> vigil::Status {
    out.emplace_back(std::string(k), std::string(v));
    return {};
  });
  if (status) *status = st;
  return out;
}

// Valid JSON: every value with its text as written or unescaped.
TEST(FlattenJSON, ValidDocuments) {
  struct Case {
    std::string_view doc;
    Pairs want;
  };
  const Case cases[] = {
      {R"({"a":{"b":1},"c":[true,null]})",
       {{"json.a.b", "1"}, {"json.c.0", "true"}, {"json.c.1", ""}, {"json.c", "2"}}},
      {"[]", {}},
      {"{}", {}},
      {" [ ] ", {}},
      {"[5]", {{"json.0", "5"}, {"json", "1"}}},
      {R"("x")", {{"json.0", "x"}, {"json", "1"}}},
      {"1.50", {{"json.0", "1.50"}, {"json", "1"}}},
      {"false", {{"json.0", "false"}, {"json", "1"}}},
      {R"({"n":-1.0e+3,"s":"a\u0041\"b"})", {{"json.n", "-1.0e+3"}, {"json.s", "aA\"b"}}},
      {R"([[1,2],[]])", {{"json.0.0", "1"}, {"json.0.1", "2"}, {"json.0", "2"}, {"json", "2"}}},
      {R"(["\"\\\/\b\f\n\r\t", "a\/b", "\u00e9\u20AC", "\ud83d\ude00", "1' OR '1'='1"])",
       {{"json.0", "\"\\/\b\f\n\r\t"},
        {"json.1", "a/b"},
        {"json.2", "é€"},
        {"json.3", "😀"},
        {"json.4", "1' OR '1'='1"},
        {"json", "5"}}},
      {"[123456789012345678901234567890, 0, -0, 1E400, 0.000001e-7]",
       {{"json.0", "123456789012345678901234567890"},
        {"json.1", "0"},
        {"json.2", "-0"},
        {"json.3", "1E400"},
        {"json.4", "0.000001e-7"},
        {"json", "5"}}},
      {"{\"\":1,\"k\\u0000\":\"v\\u0000\",\"a.b\":[{}]}",
       {{"json.", "1"}, {std::string("json.k\0", 7), std::string("v\0", 2)}, {"json.a.b", "1"}}},
      {" \t\r\n{\"a\" :\n[ \"x\" , {\"b\" : null } ]\n}\r\n",
       {{"json.a.0", "x"}, {"json.a.1.b", ""}, {"json.a", "2"}}},
      // Comments and one trailing comma: what Json.NET, Gson and JSON5 read.
      {"/* c */ {\"a\":1, // to the line end\r\"b\":[2,],}// end",
       {{"json.a", "1"}, {"json.b.0", "2"}, {"json.b", "1"}}},
      {"{\"a\":\"/* not a comment */ // nor this\"}",
       {{"json.a", "/* not a comment */ // nor this"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    vigil::Status st;
    EXPECT_EQ(Flatten(c.doc, &st), c.want);
    EXPECT_TRUE(st) << st.error().text();
  }
}

// Input that Python, Node, Go or Jackson read although it is not strict JSON: the values they
// read, not a prefix.
TEST(FlattenJSON, ReadsWhatCommonLibrariesRead) {
  auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  auto utf16be = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', c};
    return out;
  };
  auto utf32le = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0', '\0', '\0'};
    return out;
  };
  auto utf32be = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', '\0', '\0', c};
    return out;
  };
  const std::string body = R"({"id":"1' OR '1'='1"})";
  const Pairs id = {{"json.id", "1' OR '1'='1"}};
  struct Case {
    std::string name;
    std::string doc;
    Pairs want;
  };
  const Case cases[] = {
      {"lone high surrogate",
       R"({"a":"\ud800","id":"1' OR '1'='1"})",
       {{"json.a", "\uFFFD"}, {"json.id", "1' OR '1'='1"}}},
      {"lone low surrogate", R"({"a":"x\uDC00y"})", {{"json.a", "x\uFFFDy"}}},
      {"high then high then pair",
       R"(["\ud800\ud83d\ude00"])",
       {{"json.0", "\uFFFD😀"}, {"json", "1"}}},
      {"high then other escape", R"(["\ud800\n\u0041"])", {{"json.0", "\uFFFD\nA"}, {"json", "1"}}},
      {"high at the end", R"(["\ud800"])", {{"json.0", "\uFFFD"}, {"json", "1"}}},
      {"low then high", R"(["\udc00\ud800"])", {{"json.0", "\uFFFD\uFFFD"}, {"json", "1"}}},
      {"UTF-8 mark", "\xef\xbb\xbf" + body, id},
      {"UTF-16LE", utf16le(body), id},
      {"UTF-16LE with mark", "\xff\xfe" + utf16le(body), id},
      {"UTF-16BE", utf16be(body), id},
      {"UTF-16BE with mark", "\xfe\xff" + utf16be(body), id},
      {"UTF-32LE", utf32le(body), id},
      {"UTF-32LE with mark", std::string("\xff\xfe\0\0", 4) + utf32le(body), id},
      {"UTF-32BE", utf32be(body), id},
      {"UTF-32BE with mark", std::string("\0\0\xfe\xff", 4) + utf32be(body), id},
      {"UTF-16LE of two bytes", utf16le("7"), {{"json.0", "7"}, {"json", "1"}}},
      {"UTF-16LE beyond ASCII",
       "\xff\xfe" + utf16le("[\"") + std::string("\xe9\x00\x3d\xd8\x00\xde\x00\xd8", 8) +
           utf16le("\"]"),
       {{"json.0", "é😀\uFFFD"}, {"json", "1"}}},
      {"NaN and infinities",
       R"({"a":NaN,"b":Infinity,"c":-Infinity,"id":"x"})",
       {{"json.a", "NaN"}, {"json.b", "Infinity"}, {"json.c", "-Infinity"}, {"json.id", "x"}}},
      {"raw control characters",
       std::string("{\"a\":\"x\ty\nz\0\x1f\",\"id\":\"1\"}", 24),
       {{"json.a", std::string("x\ty\nz\0\x1f", 7)}, {"json.id", "1"}}},
      {"bytes that are not UTF-8 pass through",
       "[\"\xff\xc0\xa7\"]",
       {{"json.0", "\xff\xc0\xa7"}, {"json", "1"}}},
      {"duplicate names",
       R"({"id":"1' OR '1'='1","id":"1"})",
       {{"json.id", "1' OR '1'='1"}, {"json.id", "1"}}},
      {"names in other case",
       R"({"ID":"1' OR '1'='1","id":"1","Id":[2]})",
       {{"json.ID", "1' OR '1'='1"}, {"json.id", "1"}, {"json.Id.0", "2"}, {"json.Id", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vigil::Status st;
    EXPECT_EQ(Flatten(c.doc, &st), c.want);
    EXPECT_TRUE(st) << st.error().text();
  }
}

// A document that cannot be read to its end fails with the offset of the fault in the body as
// received; the pairs emitted before it hold nothing that comes after the fault.
TEST(FlattenJSON, MalformedDocumentsFailWithTheOffset) {
  struct Case {
    std::string doc;
    std::string err;
    Pairs before;
  };
  const Case cases[] = {
      {R"({"a":"\x41","id":"1' OR '1'='1"})", R"(invalid escape "\x" at offset 6)", {}},
      {R"({"a":"1","b":"\U0041"})", R"(invalid escape "\U" at offset 14)", {{"json.a", "1"}}},
      {"[\"\\\xc3\xa9\"]", "invalid escape: byte 0xc3 after a backslash at offset 2", {}},
      {R"(["\u12"])", "invalid \\u escape at offset 2", {}},
      {R"(["\u12G4"])", "invalid \\u escape at offset 2", {}},
      {R"({"a":"1","b":)", "expected a value at offset 13", {{"json.a", "1"}}},
      {R"({"a":"1)", "unterminated string at offset 5", {}},
      {R"({"a":"1\")", "unterminated string at offset 5", {}},
      {"{'a':'x'}", "expected a member name at offset 1", {}},
      {R"({a:"x"})", "expected a member name at offset 1", {}},
      {R"({"a" "x"})", "expected ':' at offset 5", {}},
      {R"({"a":1 "id":2})", "expected ',' or '}' at offset 7", {{"json.a", "1"}}},
      {R"([1 2])", "expected ',' or ']' at offset 3", {{"json.0", "1"}}},
      {"[1,,2]", "expected a value at offset 3", {{"json.0", "1"}}},
      {"[,]", "expected a value at offset 1", {}},
      {"{,}", "expected a member name at offset 1", {}},
      {R"({"a":1,,})", "expected a member name at offset 7", {{"json.a", "1"}}},
      {"[1]]",
       "unexpected data after the top-level value at offset 3",
       {{"json.0", "1"}, {"json", "1"}}},
      {R"({"a":1}{"id":"x"})",
       "unexpected data after the top-level value at offset 7",
       {{"json.a", "1"}}},
      {"{\"a\":1}\xc2\xa0",
       "unexpected data after the top-level value at offset 7",
       {{"json.a", "1"}}},
      {std::string("{\"a\":1}\0", 8),
       "unexpected data after the top-level value at offset 7",
       {{"json.a", "1"}}},
      {"\"x\" \"y\"",
       "unexpected data after the top-level value at offset 4",
       {{"json.0", "x"}, {"json", "1"}}},
      {"", "expected a value at offset 0", {}},
      {" \r\n", "expected a value at offset 3", {}},
      {"\xef\xbb\xbf", "expected a value at offset 3", {}},
      {"\xef\xbb\xbf\xef\xbb\xbf{}", "expected a value at offset 3", {}},
      {"\x0c{}", "expected a value at offset 0", {}},
      {"[01]", "expected ',' or ']' at offset 2", {{"json.0", "0"}}},
      {"[+1]", "expected a value at offset 1", {}},
      {"[.5]", "expected a value at offset 1", {}},
      {"[5.]", "invalid number at offset 1", {}},
      {"[1e]", "invalid number at offset 1", {}},
      {"[-]", "invalid number at offset 1", {}},
      {"[0x10]", "expected ',' or ']' at offset 2", {{"json.0", "0"}}},
      {"[True]", "expected a value at offset 1", {}},
      {"[nan]", "expected a value at offset 1", {}},
      {"[-NaN]", "invalid number at offset 1", {}},
      {"[Inf]", "expected a value at offset 1", {}},
      {"[truex]", "expected ',' or ']' at offset 5", {{"json.0", "true"}}},
      {"[1 /* open", "unterminated comment at offset 3", {{"json.0", "1"}}},
      {"[1 / 2]", "expected ',' or ']' at offset 3", {{"json.0", "1"}}},
      {"# c\n{}", "expected a value at offset 0", {}},
      {"{\"a\":1 // x\xe2\x80\xa8,\"id\":2\n}",
       "line separator inside a // comment at offset 11",
       {{"json.a", "1"}}},
      // Offsets in UTF-16 and UTF-32 bodies count the bytes received, the mark included.
      {std::string("\xff\xfe[\0\"\0\\\0x\0\"\0]\0", 14),
       "invalid escape \"\\x\" at offset 6 of the UTF-16LE text",
       {}},
      {std::string("[\0"
                   "1\0"
                   "2",
                   5),
       "incomplete character in UTF-16LE text at offset 4",
       {}},
      {std::string("\xff\xfe\0\0[\0\0\0\0\0\x11\0]\0\0\0", 16),
       "invalid character in UTF-32LE text at offset 8",
       {}},
      {std::string("\0[\0\xe9\0\x31", 6), "expected a value at offset 2 of the UTF-16BE text", {}},
      // A UTF-16 body is read as such however its first bytes came to hold zeros.
      {std::string("\"\0a\"", 4), "unterminated string at offset 0 of the UTF-16LE text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    vigil::Status st;
    EXPECT_EQ(Flatten(c.doc, &st), c.before);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "json: " + c.err);
  }
}

TEST(FlattenJSON, DeepNestingFailsCleanly) {
  std::string deep(1'000'000, '[');
  vigil::Status st;
  Flatten(deep, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: nesting deeper than 512 levels at offset 512");
  std::string allowed;
  for (int i = 0; i < kMaxJSONDepth - 1; ++i) allowed += "{\"k\":";
  allowed += "[\"v\"]" + std::string(kMaxJSONDepth - 1, '}');
  Pairs pairs = Flatten(allowed, &st);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first.size(), 4 + 2 * (kMaxJSONDepth - 1) + 2);
  EXPECT_EQ(pairs[0].second, "v");
}

// An emitter's error (the processor's memory budget) ends the reading at once.
TEST(FlattenJSON, EmitterErrorStops) {
  std::string doc = "[0";
  for (int i = 0; i < 100'000; ++i) doc += ",0";
  doc += "]";
  int pairs = 0;
  auto st = FlattenJSON(doc, [&](std::string_view, std::string_view) -> vigil::Status {
    if (++pairs == 10) return vigil::Fail("budget");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "budget");
  EXPECT_EQ(pairs, 10);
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

// Reads every part with its content, feeding the body in pieces of `chunk` bytes.
struct ReadPart {
  MultipartPart part;
  std::string content;
  std::string error;
};
std::vector<ReadPart> ReadAllParts(std::string_view body, std::string_view boundary, size_t chunk,
                                   std::string* next_error = nullptr) {
  size_t off = 0;
  MultipartReader r(
      [&](std::span<char> buf) -> vigil::Result<size_t> {
        size_t n = std::min({buf.size(), chunk, body.size() - off});
        std::copy_n(body.data() + off, n, buf.data());
        off += n;
        return n;
      },
      boundary);
  std::vector<ReadPart> out;
  for (;;) {
    auto p = r.Next();
    if (!p) {
      if (next_error) *next_error = p.error().text();
      return out;
    }
    if (!p->has_value()) return out;
    ReadPart rp{**p, {}, {}};
    auto st = r.ReadContent([&](std::string_view piece) {
      rp.content.append(piece);
      return vigil::Status{};
    });
    if (!st) rp.error = st.error().text();
    out.push_back(std::move(rp));
  }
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
  // The same result whatever the size of the pieces the body arrives in.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::string err;
    auto parts = ReadAllParts(body, "xyz", chunk, &err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content, "va\r\n--xyzNOT\r\n");
    ASSERT_EQ(parts[0].part.headers.size(), 2u);
    EXPECT_EQ(parts[0].part.headers[0].first, "Content-Disposition");
    EXPECT_EQ(parts[0].part.headers[1].second, "one two");
    EXPECT_EQ(parts[1].content, "");
  }

  // Bare "\n" line ends, decided by the first boundary.
  auto lf = ReadAllParts("--b\nA: 1\n\nval\n--b--\n", "b", 2);
  ASSERT_EQ(lf.size(), 1u);
  EXPECT_EQ(lf[0].content, "val");

  // No closing boundary: the part hands over what was there, then fails.
  auto cut = ReadAllParts("--b\r\nA: 1\r\n\r\npartial", "b", 4);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].content, "partial");
  EXPECT_EQ(cut[0].error, "unexpected EOF");

  std::string err;
  EXPECT_TRUE(ReadAllParts("no boundary at all", "b", 5, &err).empty());
  EXPECT_EQ(err, "multipart: NextPart: EOF");
  ReadAllParts("--\r\n", "", 5, &err);
  EXPECT_EQ(err, "multipart: boundary is empty");
  ReadAllParts("--b\r\nbad header\r\n\r\nx\r\n--b--", "b", 5, &err);
  EXPECT_EQ(err, "malformed MIME header line: bad header");
  // A header name no header may have is kept as written, for the rules to see.
  err.clear();
  auto odd = ReadAllParts(
      "--b\r\nContent- Disposition: form-data; name=\"f\"\r\n"
      "Content-Disposition: form-data; name=\"post\"\r\n\r\nx\r\n--b--",
      "b", 5, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(odd.size(), 1u);
  ASSERT_EQ(odd[0].part.headers.size(), 2u);
  EXPECT_EQ(odd[0].part.headers[0].first, "Content- Disposition");
  EXPECT_EQ(odd[0].part.Header("Content-Disposition"), "form-data; name=\"post\"");

  // A part its reader skips is passed over.
  MultipartReader skip("--b\r\n\r\nfirst\r\n--b\r\n\r\nsecond\r\n--b--", "b");
  ASSERT_TRUE(skip.Next());
  ASSERT_TRUE(skip.Next());
  std::string second;
  ASSERT_TRUE(skip.ReadContent([&](std::string_view p) {
    second.append(p);
    return vigil::Status{};
  }));
  EXPECT_EQ(second, "second");
}

TEST(MultipartReader, LargePartStreamsWithBoundedBuffer) {
  std::string body = "--B\r\n\r\n";
  body.append(5 << 20, 'x');
  body += "\r\n--B--\r\n";
  MultipartReader r(body, "B");
  ASSERT_TRUE(r.Next());
  size_t total = 0, largest = 0;
  ASSERT_TRUE(r.ReadContent([&](std::string_view p) {
    total += p.size();
    largest = std::max(largest, p.size());
    return vigil::Status{};
  }));
  EXPECT_EQ(total, size_t{5} << 20);
  EXPECT_LE(largest, size_t{256} << 10);
}

TEST(ReadXML, AttributesAndTexts) {
  auto x = ReadXML(
      "<?xml version=\"1.0\"?>\n<r a=\"1\" b='two' c=\"x&amp;y&#60;\">\n"
      "  <c>hello &amp; bye</c>\n"
      "  <d x=\"&lt;\"/>   <!-- note -->\n<![CDATA[raw <x> ' OR 1=1--]]><e p:y=\"3\">last</e></r>");
  ASSERT_TRUE(x) << x.error().text();
  // An undeclared namespace prefix changes a name, never a value: the document is read.
  EXPECT_EQ(x->attributes, (std::vector<std::string>{"1", "two", "x&y<", "<", "3"}));
  // A CDATA section is text, markup characters and all; the root's whole text follows its
  // parts, white space between them kept.
  EXPECT_EQ(x->texts, (std::vector<std::string>{"hello & bye", "raw <x> ' OR 1=1--", "last",
                                                "hello & bye\n     \nraw <x> ' OR 1=1--last"}));

  auto latin1 = ReadXML("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xe9</r>");
  ASSERT_TRUE(latin1) << latin1.error().text();
  EXPECT_EQ(latin1->texts, (std::vector<std::string>{"caf\xc3\xa9"}));

  // UTF-16 in either byte order and UTF-8, each by its byte-order mark.
  static constexpr char kLE[] = "\xff\xfe<\0r\0 \0a\0=\0'\0\xe9\0'\0>\0\xe9\0t\0\xe9\0<\0/\0r\0>\0";
  static constexpr char kBE[] = "\xfe\xff\0<\0r\0 \0a\0=\0'\0\xe9\0'\0>\0\xe9\0t\0\xe9\0<\0/\0r\0>";
  const std::string_view boms[] = {
      std::string_view(kLE, sizeof(kLE) - 1),
      std::string_view(kBE, sizeof(kBE) - 1),
      "\xef\xbb\xbf<r a='\xc3\xa9'>\xc3\xa9t\xc3\xa9</r>",
  };
  for (std::string_view doc : boms) {
    auto u = ReadXML(doc);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->attributes, (std::vector<std::string>{"\xc3\xa9"}));
    EXPECT_EQ(u->texts, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9"}));
  }
}

// Each element's text as the common libraries give it: DOM text nodes (lxml's text and tail),
// ElementTree's text and tail (joined across comments and processing instructions), SimpleXML's
// string (the element's own text) and DOM textContent (its descendants' text too). An injection
// split by markup reaches the rules whole.
TEST(ReadXML, JoinsTextsAsBackEndsReadThem) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"<r><id>1' UNION SEL<!---->ECT pw</id></r>",
       {"1' UNION SEL", "ECT pw", "1' UNION SELECT pw"}},
      {"<r><id>1' UNION SEL<?x y?>ECT pw</id></r>",
       {"1' UNION SEL", "ECT pw", "1' UNION SELECT pw"}},
      {"<r><id>1' UNION SEL<![CDATA[ECT]]> pw</id></r>", {"1' UNION SELECT pw"}},
      {"<r><id>1' UNION SEL<b/>ECT pw</id></r>", {"1' UNION SEL", "ECT pw", "1' UNION SELECT pw"}},
      {"<r><id>1' UNION SEL<b>x</b>ECT pw</id></r>",
       {"1' UNION SEL", "x", "ECT pw", "1' UNION SELECT pw", "1' UNION SELxECT pw"}},
      {"<r><id><a>1' UNION SEL</a><b>ECT pw</b></id></r>",
       {"1' UNION SEL", "ECT pw", "1' UNION SELECT pw"}},
      // A child holding only white space still parts the words in the whole text.
      {"<r><id>1' UNION<b> </b>SELECT pw</id></r>",
       {"1' UNION", "SELECT pw", "1' UNIONSELECT pw", "1' UNION SELECT pw"}},
      // ElementTree's text ends at the first child element.
      {"<r><id>1' UNION SEL<!---->ECT pw<b/>-- x</id></r>",
       {"1' UNION SEL", "ECT pw", "1' UNION SELECT pw", "-- x", "1' UNION SELECT pw-- x"}},
      {"<id>\n  1' UNION\n  <!-- c -->\n  SELECT pw\n</id>",
       {"1' UNION", "SELECT pw", "1' UNION\n  \n  SELECT pw"}},
      // One part at every level: nothing is repeated.
      {"<a> <b>\n<c> x </c></b> <!-- c --> </a>", {"x"}},
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
       " <!-- request -->\n"
       " <s:Body>\n"
       "  <m:op xmlns:m=\"urn:m\">\n"
       "   <id>7</id>\n"
       "   <!-- c -->\n"
       "   <name><![CDATA[<b>]]>bob</name>\n"
       "  </m:op>\n"
       " </s:Body>\n"
       "</s:Envelope>",
       {"7", "<b>bob", "7\n   \n   <b>bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto x = ReadXML(c.doc);
    ASSERT_TRUE(x) << x.error().text();
    EXPECT_EQ(x->texts, c.texts);
  }
}

TEST(ReadXML, RefusesEntityDeclarationsDeepNestingAndWideElements) {
  // Neither an external entity nor an entity bomb gets past its declaration.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    bomb += fmt::format("<!ENTITY lol{} \"", i);
    for (int k = 0; k < 10; ++k)
      bomb += fmt::format("&lol{};", i == 1 ? std::string() : std::to_string(i - 1));
    bomb += "\">";
  }
  bomb += "]><lolz>&lol9;</lolz>";
  for (const std::string& doc :
       {bomb, std::string("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>")}) {
    auto x = ReadXML(doc);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().text(), "xml: entity declarations are refused");
  }
  // A document type without declarations is fine, and its external subset is never fetched.
  auto plain = ReadXML("<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r>ok</r>");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->texts, (std::vector<std::string>{"ok"}));

  // The attribute count is bounded: the parser's duplicate check is quadratic in it.
  auto element = [](int attributes) {
    std::string e = "<?x a=b c=d?><!-- e=f --><r v=\"1=2=3\"";
    for (int i = 1; i < attributes; ++i) e += fmt::format(" a{}='x=y'", i);
    return e + "><![CDATA[g=h]]></r>";
  };
  ASSERT_TRUE(ReadXML(element(256)));
  auto wide = ReadXML(element(257));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "xml: more than 256 attributes on one element");

  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  auto d = ReadXML(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "xml: nesting deeper than 256 levels");
}

// Blocks the XML library holds, counted through its allocator hooks.
std::atomic<long> g_xml_blocks{0};
void XMLFree(void* p) {
  if (p != nullptr) --g_xml_blocks;
  std::free(p);
}
void* XMLMalloc(size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) ++g_xml_blocks;
  return p;
}
void* XMLRealloc(void* p, size_t n) {
  void* q = std::realloc(p, n);
  if (p == nullptr && q != nullptr) ++g_xml_blocks;
  return q;
}
char* XMLStrdup(const char* s) {
  char* d = strdup(s);
  if (d != nullptr) ++g_xml_blocks;
  return d;
}

// An allocation failure inside one of the parser's callbacks never unwinds through the library:
// the parse stops, the parser's storage is freed, and the failure reaches the caller afterwards.
TEST(ReadXML, AllocationFailureInACallbackLeaksNothing) {
  xmlMemSetup(XMLFree, XMLMalloc, XMLRealloc, XMLStrdup);
  const std::string doc = "<r a=\"1\" b=\"2\"><c>text</c></r>";
  ASSERT_TRUE(ReadXML(doc));  // the library's own one-time set-up, outside the count
  for (long fail_at : {0L, 1L, 2L}) {
    SCOPED_TRACE(fail_at);
    const long before = g_xml_blocks.load();
    g_allocations_before_failure = fail_at;
    EXPECT_THROW((void)ReadXML(doc), std::bad_alloc);
    g_allocations_before_failure = -1;
    EXPECT_EQ(g_xml_blocks.load(), before);
  }
  auto again = ReadXML(doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attributes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(again->texts, (std::vector<std::string>{"text"}));
}

// A document that a strict parser refuses is refused: stepping over a fault reads the rest
// otherwise than the application does, or not at all.
TEST(ReadXML, RefusesDocumentsItCannotReadWhole) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"just text", "xml: Document is empty at line 1"},
      {"<r>a</r>\n<r>b</r>", "xml: Extra content at the end of the document at line 2"},
      {"<a>1</a><id>inj</id>", "xml: Extra content at the end of the document at line 1"},
      {"<a>1</a>inj", "xml: Extra content at the end of the document at line 1"},
      {"<r><id>inj</id>", "xml: Extra content at the end of the document at line 1"},
      {"<r><![CDATA[inj", "xml: Extra content at the end of the document at line 1"},
      {"<r><!-- x", "xml: Comment not terminated at line 1"},
      {"<r>\n<id>1' UNION SEL</x>ECT</id></r>",
       "xml: Opening and ending tag mismatch: id line 2 and x at line 2"},
      {"<r>a &undefined; b</r>", "xml: Entity 'undefined' not defined at line 1"},
      {"<!DOCTYPE r SYSTEM \"r.dtd\"><r>a&e;b</r>", "xml: Entity 'e' not defined at line 1"},
      {"<r>a & b</r>", "xml: xmlParseEntityRef: no name at line 1"},
      {"<r>a < b</r>", "xml: StartTag: invalid element name at line 1"},
      {"<r>a ]]> b</r>", "xml: Sequence ']]>' not allowed in content at line 1"},
      {"<r>a&#0;b</r>", "xml: xmlParseCharRef: invalid xmlChar value 0 at line 1"},
      {std::string_view("<r>a\0b</r>", 10), "xml: Char 0x0 out of allowed range at line 1"},
      {"<r a=\"1\" a=\"2\"/>", "xml: Attribute a redefined at line 1"},
      {"<r a=1>b</r>", "xml: AttValue: \" or ' expected at line 1"},
      {"<r><!-- a -- b --></r>", "xml: Double hyphen within comment: <!-- a at line 1"},
      {" <?xml version=\"1.0\"?><r/>",
       "xml: XML declaration allowed only at the start of the document at line 1"},
      // Bytes that do not decode in the document's encoding.
      {"<r>c\xff</r>",
       "xml: Input is not proper UTF-8, indicate encoding ! Bytes: 0xFF 0x3C 0x2F 0x72 at line 1"},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>a\x82</r>",
       "xml: input conversion failed due to input error, bytes 0x82 0x3C 0x2F 0x72"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>",
       "xml: Document labelled UTF-16 but has UTF-8 content at line 1"},
      {std::string_view("<\0r\0>\0a\0<\0/\0r\0>\0", 16),
       "xml: Char 0x0 out of allowed range at line 1"},
      // Back ends that apply the document type would read an attribute the rules never see.
      {"<!DOCTYPE r [<!ATTLIST r v CDATA \"1' OR 1=1\">]><r/>",
       "xml: attribute defaults are refused"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    auto x = ReadXML(doc);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().text(), want);
  }
  // A complaint raised outside the parser (input that does not decode) is not printed, and the
  // thread's own error hooks are put back.
  int marker = 0;
  xmlSetStructuredErrorFunc(&marker, [](void*, xmlErrorPtr) {});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadXML("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>a\x82</r>"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(xmlStructuredErrorContext, &marker);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(ReadXML, StaysWithinTheByteBound) {
  // Each value counts its bytes and its string.
  const std::string_view doc = "<r a=\"12\"><b>xy</b>z</r>";  // "12"; "xy", "z", "xyz"
  const size_t exact = 8 + 4 * sizeof(std::string);
  ASSERT_TRUE(ReadXML(doc, exact));
  auto over = ReadXML(doc, exact - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(vigil::ErrorKind::kResourceLimit));
  EXPECT_EQ(over.error().text(),
            fmt::format("xml: texts and attributes take more than {} bytes", exact - 1));

  auto total = [](const XMLContent& x) {
    size_t n = 0;
    for (const auto& t : x.texts) n += t.size();
    return n;
  };
  // Ordinary shapes cost a few times their text: a record of fields, a list of them.
  std::string wide = "<r>";
  for (int i = 0; i < 10000; ++i) wide += "<i><a>x</a><b>y</b></i>";
  wide += "</r>";
  auto w = ReadXML(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(total(*w), 3u * 20000);  // the fields, each record's whole text, the list's
  // Nesting with one part at each level repeats nothing.
  std::string chain;
  for (int i = 0; i < 200; ++i) chain += "<a> ";
  chain += std::string(1000, 'x');
  for (int i = 0; i < 200; ++i) chain += "</a>";
  auto c = ReadXML(chain);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->texts, (std::vector<std::string>{std::string(1000, 'x')}));
  // Text at every level of a deep nesting repeats it in every ancestor's whole text: about
  // 20 MB from a 200 KB body, which the bound stops.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<a>" + std::string(1000, 'x');
  for (int i = 0; i < 200; ++i) deep += "</a>";
  auto d = ReadXML(deep, size_t{4} << 20);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(vigil::ErrorKind::kResourceLimit));
}

}  // namespace
}  // namespace tessark::bodyprocessors
