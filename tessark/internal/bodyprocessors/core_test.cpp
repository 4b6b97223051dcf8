/*
 * Drives the JSON flattener, the media type parser, the multipart reader and the XML reader with
 * literal inputs, and compares their output and error texts exactly, so a reworded message breaks
 * a row. Most tests are tables: a row carries its input, the values wanted and the error wanted,
 * and a loop runs the reader under a trace naming the row. Small helpers turn the callback
 * interfaces into plain values to compare. Two pieces of shared state reach across tests: a
 * per-thread countdown that makes operator new fail, and allocator hooks that one XML test
 * installs in the XML library and leaves in place.
 */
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
#include <optional>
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
  // The countdown is disarmed before the throw, so exactly one allocation fails and whatever
  // handles the exception can allocate again. Armed with 2, it goes 2, 1, 0 over two successful
  // allocations and throws at the third.
  if (g_allocations_before_failure == 0) {
    g_allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  // Negative values are left alone, since counting them down as well would turn "never fails" into
  // a moving number.
  if (g_allocations_before_failure > 0) --g_allocations_before_failure;
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // owes its caller a non-null pointer. One byte is asked for instead.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new hands out malloc blocks, so both forms of delete have to end in free.
// Array new and delete reach these functions too, through the standard library's default
// forwarding.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tessark::bodyprocessors {
namespace {

using std::string_literals::operator""s;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Gathers the emitted pairs in order, in a vector because the same name may come twice. The pairs
// are returned on failure as well, which lets a test check what was emitted before the fault; a
// caller that passes no status sees the pairs alone.
Pairs Flatten(std::string_view doc, vigil::Status* status = nullptr) {
  Pairs out;
  auto st = FlattenJSON(doc, [&](std::string_view k, std::string_view v) -> vigil::Status {
    // Both views are copied into strings, so the result does not depend on how long the flattener
    // keeps its buffers.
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
  // Names grow by one ".name" or ".index" for each level. After its elements, a non-empty array
  // adds a pair of its own path and its length, and an empty array or object adds nothing:
  // [[1,2],[]] gives json.0.0, json.0.1, json.0 = 2 and json = 2, with nothing for json.1. A null
  // has an empty value, and a lone scalar is named as if it stood in an array of one. Expected
  // strings holding a NUL are built with a length, as the plain constructor would stop there.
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
    // The vectors are compared with their order, so an array's length pair has to follow the pairs
    // of its elements.
    EXPECT_EQ(Flatten(c.doc, &st), c.want);
    EXPECT_TRUE(st) << st.error().text();
  }
}

// Input that Python, Node, Go or Jackson read although it is not strict JSON: the values they
// read, not a prefix.
TEST(FlattenJSON, ReadsWhatCommonLibrariesRead) {
  // Widens text to UTF-16 by pairing each byte with a zero, which holds for ASCII alone. The
  // braces matter: they build a string of the two listed characters, where parentheses would mean
  // a count and a fill character.
  auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // Big-endian puts the zero first, so "7" becomes 00 37 rather than 37 00. The place of the zeros
  // is what tells the byte orders apart when there is no mark.
  auto utf16be = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', c};
    return out;
  };
  // Three zeros follow each character. The two-byte mark FF FE also begins the four-byte UTF-32LE
  // mark FF FE 00 00, so the reader has to look past two bytes before it settles on UTF-16.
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
  // One body is reused for the nine rows of encodings and marks, and each has to give the same
  // single pair as the plain text would.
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
    // The pairs are checked together with the status, since a reader that gave up halfway could
    // still have emitted the leading pairs correctly.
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
  // The offset names the start of the faulty item: the backslash of an escape, the opening quote
  // of an unterminated string, the first character of a number. In {"a":"\x41" the backslash is
  // byte 6. A fault after the top-level value comes once that value is complete, so [1]] still
  // emits the length pair. One literal is split in pieces because \0 followed by a digit would be
  // read as a longer octal escape. The last row's bytes 22 00 61 22 are a quote and U+2261, so the
  // string never closes.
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
    // The pairs are compared before the status, so a row that fails shows how far the reader got.
    EXPECT_EQ(Flatten(c.doc, &st), c.before);
    // Stops the test if the document was accepted, because the next check reads an error that
    // would not be there.
    ASSERT_FALSE(st);
    // The table leaves out the "json: " prefix, which the messages expected here share.
    EXPECT_EQ(st.error().text(), "json: " + c.err);
  }
}

TEST(FlattenJSON, DeepNestingFailsCleanly) {
  // A million open brackets would exhaust the stack of a reader that recursed without a bound. The
  // refusal comes at offset 512, which is the 513th bracket counted from zero.
  std::string deep(1'000'000, '[');
  vigil::Status st;
  Flatten(deep, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: nesting deeper than 512 levels at offset 512");
  std::string allowed;
  // One level is left for the array added next, so the objects and the array together reach the
  // permitted depth exactly and do not pass it.
  for (int i = 0; i < kMaxJSONDepth - 1; ++i) allowed += "{\"k\":";
  allowed += "[\"v\"]" + std::string(kMaxJSONDepth - 1, '}');
  // The same status object is reused, which works because the helper overwrites it on each call.
  Pairs pairs = Flatten(allowed, &st);
  ASSERT_TRUE(st) << st.error().text();
  // Only the innermost array yields pairs, its one element and its length; the objects around it
  // add to the name but emit nothing themselves.
  ASSERT_EQ(pairs.size(), 2u);
  // The name is "json", then ".k" for each object, then ".0" for the element. With a depth of 512
  // that is 4 + 2 * 511 + 2 = 1028 characters.
  EXPECT_EQ(pairs[0].first.size(), 4 + 2 * (kMaxJSONDepth - 1) + 2);
  EXPECT_EQ(pairs[0].second, "v");
}

// An emitter's error (the processor's memory budget) ends the reading at once.
TEST(FlattenJSON, EmitterErrorStops) {
  // The array holds 100,001 zeros, far more than the ten the emitter accepts, so a reader that
  // ignored the emitter's status would show up in the count.
  std::string doc = "[0";
  for (int i = 0; i < 100'000; ++i) doc += ",0";
  doc += "]";
  int pairs = 0;
  auto st = FlattenJSON(doc, [&](std::string_view, std::string_view) -> vigil::Status {
    if (++pairs == 10) return vigil::Fail("budget");
    return {};
  });
  ASSERT_FALSE(st);
  // The emitter's error comes back as it was given, without the "json: " prefix put on syntax
  // errors, so a caller can tell its own failure from a malformed document.
  EXPECT_EQ(st.error().text(), "budget");
  // The count stays at ten: the emitter is not called again after it has failed, not even for the
  // array's length pair.
  EXPECT_EQ(pairs, 10);
}

TEST(ParseMediaType, Table) {
  struct Case {
    std::string_view in;
    std::string type;
    std::map<std::string, std::string> params;
    std::string err;
  };
  // An empty error marks a row that must parse. The type and the parameter names come back in
  // lower case while the values keep theirs, so "a" and "A" are a duplicate. A backslash before an
  // ordinary character stays in a quoted value, which keeps a Windows path whole. Extended and
  // split forms are folded into the plain name: filename* is percent-decoded into "filename", and
  // title*0 with title*1 gives title = "ab".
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
  // The first letter and the one after the hyphen are raised and the rest lowered. The multipart
  // tests below expect part header names in this same form.
  EXPECT_EQ(CanonicalHeaderKey("content-DISPOSITION"), "Content-Disposition");
}

// Reads every part with its content, feeding the body in pieces of `chunk` bytes, up to the first
// error (of Next, a part's fault or its content), which ends the reading.
struct ReadPart {
  MultipartPart part;
  std::string content;
};
// An empty error means the closing boundary was reached. The parts gathered so far are kept next
// to an error.
struct ReadResult {
  std::vector<ReadPart> parts;
  std::string error;
};
// A part is recorded before its fault and its content are looked at, so a failing part is counted
// in the result and holds the content delivered until then.
ReadResult ReadAllParts(std::string_view body, std::string_view boundary, size_t chunk) {
  size_t off = 0;
  MultipartReader r(
      [&](std::span<char> buf) -> vigil::Result<size_t> {
        // Each read gives the smallest of the reader's buffer, the piece size and what remains:
        // ten bytes in pieces of four arrive as 4, 4, 2 and then 0. The zero tells the reader that
        // the body has ended, so the piece size must be at least 1 or the first read would already
        // look like the end.
        size_t n = std::min({buf.size(), chunk, body.size() - off});
        std::copy_n(body.data() + off, n, buf.data());
        off += n;
        return n;
      },
      boundary);
  ReadResult out;
  for (;;) {
    // There are three outcomes: an error, success without a part at the closing boundary, or a
    // part. An error here comes without a part, and so the number of recorded parts does not grow.
    auto p = r.Next();
    if (!p) {
      out.error = p.error().text();
      break;
    }
    if (!p->has_value()) break;
    out.parts.push_back({**p, {}});
    // A part can arrive with a fault of its own. It is handed over all the same, with the headers
    // that were read, so that they can still be inspected.
    if (!(*p)->fault.empty()) {
      out.error = (*p)->fault;
      EXPECT_FALSE(r.Next());  // nothing more after a fault
      break;
    }
    auto st = r.ReadContent([&](std::string_view piece) {
      // Content comes in pieces of no fixed size. No part is added while they arrive, so the last
      // element stays the right one to append to.
      out.parts.back().content.append(piece);
      return vigil::Status{};
    });
    if (!st) {
      out.error = st.error().text();
      // A failure in the content is final: a later call for the next part has to fail too and must
      // not pick up again at a following boundary.
      EXPECT_FALSE(r.Next());
      break;
    }
  }
  return out;
}

TEST(MultipartReader, PartsHeadersAndEndings) {
  // The first part is full of near misses: "\r\n-xyz" lacks a dash, "--xy\nz" breaks inside the
  // name, and there are bare CRs, a NUL and a 0xFF. The s suffix keeps the text after the NUL. The
  // content also ends with a line end of its own, and the one after it belongs to the boundary and
  // is not content.
  const std::string body =
      "--xyz\r\n"
      "content-disposition: form-data; name=\"a\"\r\n"
      "X-Other:one\t \r\n"
      "\r\n"
      "va\r\n-xyz\r\n--xy\nz\r\rbinary\x00\xff\r\n"s +
      "\r\n--xyz\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n--xyz--\r\n";
  // The same result whatever the size of the pieces the body arrives in.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    // With one byte at a time a boundary is spread over many reads, so the reader has to hold back
    // a possible beginning of one until it can decide. With the largest size the whole body
    // arrives in a single read.
    auto r = ReadAllParts(body, "xyz", chunk);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].content, "va\r\n-xyz\r\n--xy\nz\r\rbinary\x00\xff\r\n"s);
    ASSERT_EQ(r.parts[0].part.headers.size(), 2u);
    EXPECT_EQ(r.parts[0].part.headers[0].first, "Content-Disposition");
    EXPECT_EQ(r.parts[0].part.headers[1].first, "X-Other");
    // The space after the colon is optional, and the trailing tab and space are trimmed from the
    // value.
    EXPECT_EQ(r.parts[0].part.headers[1].second, "one");
    // Header bytes are counted on the lines as received, before trimming and without their line
    // ends: 19 + 2 + 19 = 40 for the first line, and 7 + 1 + 3 + 2 = 13 for the second with its
    // tab and space.
    EXPECT_EQ(r.parts[0].part.header_bytes, 40u + 13u);
    // The line end before the closing boundary follows the blank line directly, which makes an
    // empty part and not a missing one.
    EXPECT_EQ(r.parts[1].content, "");
  }

  // Bare "\n" line ends, decided by the first boundary; the closing one may end the body.
  auto lf = ReadAllParts("--b\nA: 1\n\nval\r\n\n--b--", "b", 2);
  EXPECT_EQ(lf.error, "");
  ASSERT_EQ(lf.parts.size(), 1u);
  // In a body with "\n" line ends the boundary takes a single "\n" with it, so the "\r\n" ahead of
  // that stays in the content.
  EXPECT_EQ(lf.parts[0].content, "val\r\n");
  // A form without fields is the closing boundary alone.
  for (std::string_view empty : {"--b--", "--b--\r\n", "--b--\n"}) {
    auto r = ReadAllParts(empty, "b", 2);
    EXPECT_EQ(r.error, "") << empty;
    EXPECT_TRUE(r.parts.empty());
  }

  // No closing boundary: the part hands over what was there, then fails.
  auto cut = ReadAllParts("--b\r\nA: 1\r\n\r\npartial", "b", 4);
  ASSERT_EQ(cut.parts.size(), 1u);
  EXPECT_EQ(cut.parts[0].content, "partial");
  EXPECT_EQ(cut.error, "unexpected EOF");
  // The body ends inside the headers, before the blank line that would close them.
  EXPECT_EQ(ReadAllParts("--b\r\nA: 1\r\n", "b", 4).error, "unexpected EOF");
  // At the end of the input "--b" could still become a boundary line, a closing boundary or some
  // longer line, so it counts as cut off and not as an end.
  EXPECT_EQ(ReadAllParts("--b\r\nA: 1\r\n\r\nx\r\n--b", "b", 4).error, "unexpected EOF");
  // This body would match an empty boundary, whose line is just "--", so the refusal has to come
  // from the boundary itself and not from the data.
  EXPECT_EQ(ReadAllParts("--\r\n", "", 5).error, "multipart: boundary is empty");

  // A header name no header may have is kept as written (rules look for it), and ends the
  // reading.
  auto odd = ReadAllParts(
      "--b\r\nContent- Disposition: form-data; name=\"f\"\r\n"
      "Content-Disposition: form-data; name=\"post\"\r\n\r\nx\r\n--b--",
      "b", 5);
  EXPECT_EQ(odd.error, "multipart: a part header name with characters a header name may not hold");
  ASSERT_EQ(odd.parts.size(), 1u);
  // Reading stops at the bad name: that header is kept and the well-formed one after it is not, so
  // the part cannot pass for a field named "post".
  ASSERT_EQ(odd.parts[0].part.headers.size(), 1u);
  EXPECT_EQ(odd.parts[0].part.headers[0].first, "Content- Disposition");

  // A part its reader skips is passed over.
  MultipartReader skip("--b\r\nA: 1\r\n\r\nfirst\r\n--b\r\nA: 2\r\n\r\nsecond\r\n--b--", "b");
  ASSERT_TRUE(skip.Next());
  // The second call comes without the first part's content having been read, so the reader itself
  // has to run through "first" to the next boundary.
  ASSERT_TRUE(skip.Next());
  std::string second;
  ASSERT_TRUE(skip.ReadContent([&](std::string_view p) {
    second.append(p);
    return vigil::Status{};
  }));
  EXPECT_EQ(second, "second");
  auto end = skip.Next();
  ASSERT_TRUE(end);
  // The end of the body is a success that holds no part, distinct from an error.
  EXPECT_FALSE(end->has_value());
}

// Framings that PHP (which ends a part at the first "\n--boundary", takes a boundary line only
// when it is exactly "--boundary", reads on after "--boundary--", and mixes "\n" and "\r\n" line
// ends freely) and RFC 2046 readers such as Go's take differently: each ends the reading, after
// the parts and the content read before the fault.
TEST(MultipartReader, RefusesFramingsThatReadDifferently) {
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  // A complete part whose last line end already belongs to the boundary that follows, so this
  // string with "--B--" after it is a well-formed body.
  const std::string part = "--B\r\n" + cd + "\r\nv\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    size_t parts;  // parts read, the failing one included
    // Rows that leave this out expect empty content, which fits parts that fail in their headers
    // before any content is read.
    std::string last_content = "";
  };
  // The count of parts tells where a fault is found. Line ends that change within the headers stop
  // the reader before it hands over a part, so the count is 0, whereas a folded or colon-less
  // header comes with its part and counts 1. A fault met in the content leaves what preceded it,
  // such as "v" or "bin". The row with a NUL needs the s suffix, or the body would end at that
  // byte.
  const Case cases[] = {
      {"preamble", "x\r\n" + part + "--B--", "multipart: data before the first boundary", 0},
      {"empty line before", "\r\n" + part + "--B--", "multipart: data before the first boundary",
       0},
      {"part after the closing boundary", part + "--B--\r\n" + part + "--B--",
       "multipart: data after the closing boundary", 1, "v"},
      {"closing boundary first", "--B--\r\n" + part + "--B--",
       "multipart: data after the closing boundary", 0},
      {"epilogue", part + "--B--\r\nbye", "multipart: data after the closing boundary", 1, "v"},
      {"other line end after the closing boundary", part + "--B--\n",
       "multipart: data after the closing boundary", 1, "v"},
      {"closing boundary with more dashes", part + "--B---\r\n",
       "multipart: data after the closing boundary", 1, "v"},
      {"first boundary longer", "--BX\r\n" + cd + "\r\nv\r\n--B--",
       "multipart: a line starts like the boundary but is not a boundary line", 0},
      {"first boundary with padding", "--B \r\n" + cd + "\r\nv\r\n--B--",
       "multipart: a line starts like the boundary but is not a boundary line", 0},
      {"line starting with the boundary", part + "--BX\r\n" + cd + "\r\nv\r\n--B--",
       "multipart: a line starts like the boundary but is not a boundary line", 1, "v"},
      {"boundary with padding", "--B\r\n" + cd + "\r\nv\r\n--B \r\n" + cd + "\r\nw\r\n--B--",
       "multipart: a line starts like the boundary but is not a boundary line", 1, "v"},
      {"boundary-like line in a file",
       "--B\r\nA: 1\r\n\r\nbin\r\n--B-x\r\n" + cd + "\r\nv\r\n--B--",
       "multipart: a line starts like the boundary but is not a boundary line", 1, "bin"},
      {"bare LF before a boundary in a CRLF body",
       "--B\r\nA: 1\r\n\r\nbin\n--B\r\n" + cd + "\r\nv\r\n--B--",
       "multipart: line ends change inside the body", 1, "bin"},
      {"CRLF before a boundary in an LF body", "--B\nA: 1\n\nbin\r\n--B\nA: 2\n\nv\n--B--",
       "multipart: line ends change inside the body", 1, "bin"},
      {"LF boundary line in a CRLF body", "--B\r\nA: 1\r\n\r\nv\r\n--B\nA: 2\n\nw\r\n--B--",
       "multipart: line ends change inside the body", 1, "v"},
      {"LF header in a CRLF body", "--B\r\nA: 1\n\r\nv\r\n--B--",
       "multipart: line ends change inside the body", 0},
      {"LF blank line in a CRLF body", "--B\r\nA: 1\r\n\nv\r\n--B--",
       "multipart: line ends change inside the body", 0},
      {"CRLF header in an LF body", "--B\nA: 1\r\n\nv\n--B--",
       "multipart: line ends change inside the body", 0},
      {"boundary right after the headers", "--B\r\n" + cd + "\r\n--B\r\n" + cd + "\r\nv\r\n--B--",
       "multipart: a boundary line right after a part's headers", 1},
      {"no header section", "--B\r\nv\r\n--B--", "multipart: a part header line without a colon",
       1},
      {"boundary in the headers", "--B\r\n--B\r\n" + cd + "\r\nv\r\n--B--",
       "multipart: a part without a header section", 1},
      {"no blank line after the headers", "--B\r\n" + cd + "--B--\r\n",
       "multipart: a part without a header section", 1},
      {"folded header", "--B\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--B--",
       "multipart: a folded part header", 1},
      {"line without a colon", "--B\r\n" + cd + "; filename=\"a.txt\"\r\n\r\nv\r\n--B--",
       "multipart: a part header line without a colon", 1},
      {"NUL in a header", "--B\r\nA: 1\0; filename=\"a\"\r\n\r\nv\r\n--B--"s,
       "multipart: a control character in a part header", 1},
      {"CR in a header", "--B\r\nA: 1\r; filename=\"a\"\r\n\r\nv\r\n--B--",
       "multipart: a control character in a part header", 1},
      {"space before the colon", "--B\r\nContent-Disposition : form-data\r\n\r\nv\r\n--B--",
       "multipart: a part header name with characters a header name may not hold", 1},
      {"empty header name", "--B\r\n: x\r\n\r\nv\r\n--B--",
       "multipart: a part header name with characters a header name may not hold", 1},
      {"cut in the middle", part + "--B\r\n" + cd + "\r\nva", "unexpected EOF", 2, "va"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two extremes, byte by byte and all at once, have to agree on the error, the number of
    // parts and the content.
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      auto r = ReadAllParts(c.body, "B", chunk);
      EXPECT_EQ(r.error, c.error);
      ASSERT_EQ(r.parts.size(), c.parts);
      // A row without parts has no last element, and calling back() on an empty vector is
      // undefined.
      if (c.parts > 0) {
        EXPECT_EQ(r.parts.back().content, c.last_content);
      }
    }
  }

  std::string many = "--B\r\n";
  // The limit counts header lines and not distinct names: the same header given 101 times is one
  // more than the 100 allowed.
  for (int i = 0; i < 101; ++i) many += "A: 1\r\n";
  EXPECT_EQ(ReadAllParts(many + "\r\nv\r\n--B--", "B", 64).error,
            "multipart: more than 100 headers in a part");
}

TEST(ReadFormDataDisposition, Table) {
  struct Case {
    std::string value;
    std::string name;
    // No value means that there was no filename parameter at all. An empty string means one was
    // given without a name, as a form does for a file field left empty.
    std::optional<std::string> filename;
    std::string err;
  };
  // A backslash is decoded only before a quote: a\"b gives a"b, and the ones in C:\dir\a.txt stay,
  // but a doubled backslash or one before ";" is refused. The filename* form passes only beside a
  // plain filename with the same decoded value. An unquoted value that starts with a non-ASCII
  // byte counts as no value.
  const Case cases[] = {
      // What browsers, curl and HTTP libraries send.
      {"form-data; name=\"f\"", "f", std::nullopt, ""},
      {"form-data; name=\"up\"; filename=\"\"", "up", "", ""},
      {"Form-Data;name=f;filename=a.txt", "f", "a.txt", ""},
      {"form-data; name=\"f\"; filename=\"\xc3\xa9t\xc3\xa9 l'an.txt\"", "f",
       "\xc3\xa9t\xc3\xa9 l'an.txt", ""},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"", "f", "C:\\dir\\a.txt", ""},
      {"form-data; name=\"a\\\"b\"", "a\"b", std::nullopt, ""},
      {"form-data; name=\"fi;le\"; filename=\"x=y\"", "fi;le", "x=y", ""},
      {"form-data; name=f; filename=a.txt; filename*=utf-8''a.txt", "f", "a.txt", ""},
      {"form-data; name=\"f\" ;", "f", std::nullopt, ""},
      // Read otherwise by PHP, Go, Python or Node.
      {"attachment; name=\"f\"", "", {}, "multipart: a part whose disposition is not form-data"},
      {"name=\"f\"", "", {}, "multipart: a part whose disposition is not form-data"},
      {"form-data", "", {}, "multipart: a part without a name"},
      {"form-data; name=\"\"", "", {}, "multipart: a part without a name"},
      {"form-data; filename=\"a.txt\"", "", {}, "multipart: a part without a name"},
      {"form-data; name=\"f",
       "",
       {},
       "multipart: a Content-Disposition with a quote that does not close"},
      {"form-data; name=\"f\\\"",
       "",
       {},
       "multipart: a Content-Disposition with a quote that does not close"},
      {"form-data; name='f'", "", {}, "multipart: a Content-Disposition with a single quote"},
      {"form-data; name=f'; filename=\"a.txt\"; x='",
       "",
       {},
       "multipart: a Content-Disposition with a single quote"},
      {"form-data; name=\"f\" filename=\"a.txt\"",
       "",
       {},
       "multipart: a Content-Disposition without a ';' between parameters"},
      {"form-data; name=\"f\"x; filename=\"a.txt\"",
       "",
       {},
       "multipart: a Content-Disposition without a ';' between parameters"},
      {"form-data name=\"f\"",
       "",
       {},
       "multipart: a Content-Disposition without a ';' between parameters"},
      {"form-data; name=f x",
       "",
       {},
       "multipart: a Content-Disposition without a ';' between parameters"},
      {"form-data; name =\"f\"",
       "",
       {},
       "multipart: a Content-Disposition with white space around '='"},
      {"form-data; name= \"f\"",
       "",
       {},
       "multipart: a Content-Disposition with white space around '='"},
      {"form-data; name=\"a\"; name=\"f\"",
       "",
       {},
       "multipart: a Content-Disposition parameter given twice"},
      {"form-data; name=\"f\"; filename=\"a\"; FILENAME=\"\"",
       "",
       {},
       "multipart: a Content-Disposition parameter given twice"},
      {"form-data; name=\"f\"; filename*=utf-8''a.txt",
       "",
       {},
       "multipart: a Content-Disposition with filename* that differs from its filename"},
      {"form-data; name=\"f\"; FileName*=UTF-8''a.txt",
       "",
       {},
       "multipart: a Content-Disposition with filename* that differs from its filename"},
      {"form-data; name=\"f\"; filename=\"a.txt\"; filename*=utf-8''b.php",
       "",
       {},
       "multipart: a Content-Disposition with filename* that differs from its filename"},
      {"form-data; name=\"f\"; filename=\"a.txt\"; filename*=\"utf-8''a.txt\"",
       "",
       {},
       "multipart: a Content-Disposition with filename* that is not an extended value"},
      {"form-data; name*=utf-8''f",
       "",
       {},
       "multipart: a Content-Disposition parameter \"name*\" that readers take differently"},
      {"form-data; name=\"f\"; size=3",
       "",
       {},
       "multipart: a Content-Disposition parameter \"size\" that readers take differently"},
      {"form-data; name=\"a\\\\\"; filename=\"a.txt\"",
       "",
       {},
       "multipart: a Content-Disposition with a backslash escape readers decode differently"},
      {"form-data; name=\"a\\;b\"",
       "",
       {},
       "multipart: a Content-Disposition with a backslash escape readers decode differently"},
      {"form-data; name=\"f\"; filename=",
       "",
       {},
       "multipart: a Content-Disposition parameter without a value"},
      {"form-data; name", "", {}, "multipart: a Content-Disposition parameter without a value"},
      {"form-data; ; name=\"f\"",
       "",
       {},
       "multipart: a Content-Disposition parameter without a name"},
      {"form-data; name=\xc3\xa9",
       "",
       {},
       "multipart: a Content-Disposition parameter without a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MultipartPart part;
    // Another header stands first, so the disposition has to be found by its name and not by its
    // position. The names are written in the canonical form that the multipart reader produces.
    part.headers = {{"Content-Type", "text/plain"}, {"Content-Disposition", c.value}};
    auto d = ReadFormDataDisposition(part);
    if (!c.err.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->filename, c.filename);
  }

  // A part without headers is an error of its own, kept apart from a disposition that is present
  // but lacks a name.
  MultipartPart none;
  EXPECT_EQ(ReadFormDataDisposition(none).error().text(),
            "multipart: a part without a Content-Disposition header");
  MultipartPart two;
  // The two headers disagree on both the name and the filename, and whichever a reader picked
  // would decide which field this is. Hence neither is used.
  two.headers = {{"Content-Disposition", "form-data; name=\"a\"; filename=\"x\""},
                 {"Content-Disposition", "form-data; name=\"f\""}};
  EXPECT_EQ(ReadFormDataDisposition(two).error().text(),
            "multipart: a part with two Content-Disposition headers");
  // These encodings leave the bytes as they are, so the content read is the content meant. The
  // value is matched without regard to case, as "8BIT" shows.
  for (std::string_view enc : {"binary", "8BIT", "7bit"}) {
    MultipartPart p;
    p.headers = {{"Content-Disposition", "form-data; name=\"f\""},
                 {"Content-Transfer-Encoding", std::string(enc)}};
    EXPECT_TRUE(ReadFormDataDisposition(p)) << enc;
  }
  MultipartPart qp;
  // Quoted-printable changes the content when it is decoded, so a back end that decodes it would
  // see other bytes than the ones read here.
  qp.headers = {{"Content-Disposition", "form-data; name=\"f\""},
                {"Content-Transfer-Encoding", "quoted-printable"}};
  EXPECT_EQ(ReadFormDataDisposition(qp).error().text(),
            "multipart: a part with a Content-Transfer-Encoding readers decode");
}

TEST(FormDataBoundary, Table) {
  struct Case {
    std::string content_type;
    std::string boundary;
    std::string err;
  };
  // Covers parameters in which a plain search for "boundary=" and a proper parse find different
  // values. With xboundary=Q; boundary=B the search gives Q and the parse gives B.
  const std::string kOdd = "multipart: a boundary parameter that readers take differently";
  const std::string kSpace = "multipart: white space around '=' in the boundary parameter";
  // The longest boundary accepted has 70 characters, and the row with 71 is refused. A quoted
  // boundary may hold spaces inside, as in "a b:c?", but may not end with one.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryu7oxE7uR2Fk3sWgX",
       "----WebKitFormBoundaryu7oxE7uR2Fk3sWgX", ""},
      {"multipart/form-data; boundary=---------------------------9051914041544843365972754266",
       "---------------------------9051914041544843365972754266", ""},
      {"multipart/form-data; boundary=\"5e6a2f4c-44b1-4b6a-9a0e-6f4b5d7c1a2b\"",
       "5e6a2f4c-44b1-4b6a-9a0e-6f4b5d7c1a2b", ""},
      {"multipart/form-data;boundary=b;charset=utf-8", "b", ""},
      {"multipart/form-data; charset=utf-8; Boundary=b", "b", ""},
      {"multipart/form-data; boundary=\"a b:c?\"", "a b:c?", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x'), ""},
      {"multipart/form-data", "", "multipart: boundary is empty"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: boundary is empty"},
      {"multipart/form-data; boundary= zzz", "", kSpace},
      {"multipart/form-data; boundary =zzz", "", kSpace},
      {"multipart/form-data; xboundary=Q; boundary=B", "", kOdd},
      {"multipart/form-data; a=\"boundary=Q\"; boundary=B", "", kOdd},
      {"multipart/form-data; boundary=\"a\\\"b\"", "", kOdd},
      {"multipart/form-data; boundary*=utf-8''B", "", kOdd},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "",
       "multipart: a boundary longer than 70 characters"},
      {"multipart/form-data; boundary=a!b", "",
       "multipart: a boundary with characters a boundary may not hold"},
      {"multipart/form-data; boundary=\"ab \"", "",
       "multipart: a boundary with characters a boundary may not hold"},
      {"multipart/form-data; boundary=\"a\tb\"", "",
       "multipart: a boundary with characters a boundary may not hold"},
      {"multipart/form-data; boundary='b'", "",
       "multipart: a boundary with characters a boundary may not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The media type has to parse in every row, the refused ones included, so each error expected
    // below comes from the boundary check and not from the parser.
    auto mt = ParseMediaType(c.content_type);
    ASSERT_TRUE(mt) << mt.error().text();
    // The raw header goes in next to its parsed form because parsing drops what the check needs:
    // white space around '=' and a second mention of the boundary do not show in the parsed
    // parameters.
    auto b = FormDataBoundary(c.content_type, *mt);
    if (!c.err.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.boundary);
  }
}

TEST(MultipartReader, LargePartStreamsWithBoundedBuffer) {
  // The blank line follows the boundary line at once, so the part has no headers, and its content
  // can still be read.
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
  // The total is the 5,242,880 bytes put in; the line end before the closing boundary is not among
  // them.
  EXPECT_EQ(total, size_t{5} << 20);
  // No piece exceeds 262,144 bytes, so the five megabytes take at least 20 calls. A reader that
  // gathered the whole part first would deliver one huge piece and fail here.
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
  // Text comes out as UTF-8 whatever the document's encoding, so the single byte E9 becomes C3 A9.
  EXPECT_EQ(latin1->texts, (std::vector<std::string>{"caf\xc3\xa9"}));

  // UTF-16 in either byte order and UTF-8, each by its byte-order mark.
  static constexpr char kLE[] = "\xff\xfe<\0r\0 \0a\0=\0'\0\xe9\0'\0>\0\xe9\0t\0\xe9\0<\0/\0r\0>\0";
  // Being an array, the constant gives its full length through sizeof, and one is taken off for
  // the terminator the compiler adds. Measured as a C string, it would end at its first zero byte.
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
  // Single runs come as they end, and the joined forms follow. For SEL<b>x</b>ECT the runs are "1'
  // UNION SEL", "x" and "ECT pw", then the element's own text without the child, then the text
  // with it, SELxECT. The outer element's text would equal that last one and is not listed again.
  // A first text that ends at a child element is given on its own if a comment had split it, so
  // "1' UNION SELECT pw" comes before "-- x".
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
    // The order and the absence of repeats are checked along with the values, because the vectors
    // are compared whole.
    EXPECT_EQ(x->texts, c.texts);
  }
}

TEST(ReadXML, RefusesEntityDeclarationsDeepNestingAndWideElements) {
  // Neither an external entity nor an entity bomb gets past its declaration.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  // Each entity refers ten times to the one before it, and the first refers to "lol" itself, so
  // expanding the ninth would give ten to the ninth power copies of a three-letter text.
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
    // Both documents stop with the same error at the declaration, before a reference to the entity
    // is met.
    EXPECT_EQ(x.error().text(), "xml: entity declarations are refused");
  }
  // A document type without declarations is fine, and its external subset is never fetched.
  auto plain = ReadXML("<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r>ok</r>");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->texts, (std::vector<std::string>{"ok"}));

  // The attribute count is bounded: the parser's duplicate check is quadratic in it.
  auto element = [](int attributes) {
    // The '=' signs in the processing instruction, the comment, the attribute values and the CDATA
    // section are decoys: a count of that character would pass the limit early, though the element
    // has fewer attributes.
    std::string e = "<?x a=b c=d?><!-- e=f --><r v=\"1=2=3\"";
    // The loop starts at 1 because "v" is already the first attribute: element(256) has v and a1
    // to a255, exactly the limit, and element(257) is one over.
    for (int i = 1; i < attributes; ++i) e += fmt::format(" a{}='x=y'", i);
    return e + "><![CDATA[g=h]]></r>";
  };
  ASSERT_TRUE(ReadXML(element(256)));
  auto wide = ReadXML(element(257));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "xml: more than 256 attributes on one element");

  std::string deep;
  // None of the elements is closed, so the wanted error shows that the depth is checked as the
  // tags open and not when the end of the document is missed.
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  auto d = ReadXML(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "xml: nesting deeper than 256 levels");
}

// Blocks the XML library holds, counted through its allocator hooks.
std::atomic<long> g_xml_blocks{0};
// Freeing null releases nothing, so it must not lower the count.
void XMLFree(void* p) {
  if (p != nullptr) --g_xml_blocks;
  std::free(p);
}
// The hook calls malloc directly and not operator new, so the countdown does not reach the
// library's own blocks. The failures it causes come from C++ allocations, such as those made in
// the callbacks.
void* XMLMalloc(size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) ++g_xml_blocks;
  return p;
}
// Resizing an existing block leaves the count alone even if the block moves, and a failed resize
// leaves the old block held. Only a call with a null pointer makes a new one.
void* XMLRealloc(void* p, size_t n) {
  void* q = std::realloc(p, n);
  if (p == nullptr && q != nullptr) ++g_xml_blocks;
  return q;
}
// strdup allocates with malloc, so the copy can be released through the free hook like any other
// block.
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
  // These values make the first, the second and the third C++ allocation of the read fail, one per
  // round, so that the parse is broken off at different points.
  for (long fail_at : {0L, 1L, 2L}) {
    SCOPED_TRACE(fail_at);
    // The count is taken anew each round because the library may keep blocks from its set-up. What
    // matters is that a failed read adds none.
    const long before = g_xml_blocks.load();
    // Armed right before the read and after the trace message, because the test framework's own
    // allocations on this thread would use up the countdown.
    g_allocations_before_failure = fail_at;
    EXPECT_THROW((void)ReadXML(doc), std::bad_alloc);
    // If the read made fewer allocations than expected, the countdown would still be armed and
    // would strike the test framework instead.
    g_allocations_before_failure = -1;
    EXPECT_EQ(g_xml_blocks.load(), before);
  }
  // A normal read after the three failures shows that they left nothing behind in the library that
  // disturbs the next parse.
  auto again = ReadXML(doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attributes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(again->texts, (std::vector<std::string>{"text"}));
}

// A document that a strict parser refuses is refused: stepping over a fault reads the rest
// otherwise than the application does, or not at all.
TEST(ReadXML, RefusesDocumentsItCannotReadWhole) {
  // After the "xml: " prefix most messages are the library's own wording with the line added, so
  // another release of it may change them. The refusal of attribute defaults is the reader's own.
  // Documents with zero bytes are given with their length. UTF-16 without a mark is refused here,
  // unlike in the JSON reader.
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
  // The hook's context is a local address that nothing else uses, so finding it again afterwards
  // shows that the reader restored the thread's setting and did not just clear it.
  xmlSetStructuredErrorFunc(&marker, [](void*, xmlErrorPtr) {});
  // The library prints complaints to the standard error stream unless they are caught, so the read
  // runs while that stream is captured and has to leave it empty.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadXML("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>a\x82</r>"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(xmlStructuredErrorContext, &marker);
  // The context points to a local variable, so the hook is removed before the variable goes away
  // and later tests do not inherit it.
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(ReadXML, StaysWithinTheByteBound) {
  // Each value counts its bytes and its string.
  const std::string_view doc = "<r a=\"12\"><b>xy</b>z</r>";  // "12"; "xy", "z", "xyz"
  // The eight bytes are 2 for "12", 2 for "xy", 1 for "z" and 3 for "xyz", and each of the four
  // also costs one string object. With 32-byte strings the sum is 136.
  const size_t exact = 8 + 4 * sizeof(std::string);
  // The bound is inclusive: content that takes exactly this many bytes passes, and one byte less
  // in the bound is refused.
  ASSERT_TRUE(ReadXML(doc, exact));
  auto over = ReadXML(doc, exact - 1);
  ASSERT_FALSE(over);
  // The kind lets a caller tell a document that is too big from a malformed one without matching
  // the message text.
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
  // The fields have 20,000 characters, the 10,000 record texts "xy" another 20,000, and the list's
  // whole text 20,000 more.
  EXPECT_EQ(total(*w), 3u * 20000);  // the fields, each record's whole text, the list's
  // Nesting with one part at each level repeats nothing.
  std::string chain;
  // 200 levels stay below the nesting limit of 256, so it is the handling of texts that is tested.
  // The space after each tag is white space alone and does not count as a second part.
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
  // The outermost element's whole text has 200,000 characters and each level inside has 1,000
  // fewer, so the sum is 1,000 * 200 * 201 / 2 = 20,100,000, well over the 4 MiB allowed here.
  auto d = ReadXML(deep, size_t{4} << 20);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(vigil::ErrorKind::kResourceLimit));
}

}  // namespace
}  // namespace tessark::bodyprocessors
