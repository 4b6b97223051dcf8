/*
 * Tests the message records against hand-built wire bytes, exact error texts and the protobuf-c
 * code generated from the schema. The small helpers at the top assemble fields independently of
 * the encoder, so an error shared by Marshal and Unmarshal cannot hide. Most RequestPhase tests
 * start from one sample with every field set and then cut, extend or reorder its encoding.
 */
#include "internal/msgmodsec/message.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "waf.pb-c.h"
}

namespace vigil::msgmodsec {
namespace {

using namespace std::string_literals;

// Emits seven bits at a time, lowest first, with the top bit set on every byte but the last. For
// 300 that is ac 02: 44 with the continuation bit, then 300 >> 7 = 2. The cast to char drops the
// higher bits.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The number goes above the three type bits. Key(99, 0) is 792 and encodes as 98 06, a two-byte
// key.
std::string Key(uint32_t field, uint32_t type) { return Varint((field << 3) | type); }
// The value can itself be built from these helpers, which is how nested headers are made.
std::string Str(uint32_t field, std::string_view v) {
  return Key(field, 2) + Varint(v.size()) + std::string(v);
}
// Takes 64 bits so that tests can send values wider than the int32 fields that receive them.
std::string Int(uint32_t field, uint64_t v) { return Key(field, 0) + Varint(v); }

// Each field differs from its default, so a field lost on the way shows up in the comparison with
// ==.
RequestPhase SampleRequest() {
  RequestPhase r;
  r.id = "req-1";
  r.server_name = "example.com";
  r.client_address = "192.0.2.7";
  r.client_port = 51515;
  r.server_address = "10.0.0.1";
  r.server_port = 443;
  r.http_version = "HTTP/1.1";
  r.method = "POST";
  r.unparsed_uri = "/index.php?a=1";
  r.scheme = "https";
  r.real_ip = "198.51.100.9";
  r.headers = {{"Host", "example.com"}, {"User-Agent", "curl/8"}, {"X-Bin", "\x01\xff"s}};
  // The body holds a zero byte followed by x. Without the s suffix the string would end before it,
  // and the tests would not notice code that stops at a zero.
  r.body = "a=1&b=\0x"s;
  r.uri = "/index.php";
  r.filename = "/var/www/index.php";
  r.location_name = "\\.php$";
  r.location_is_re = true;
  r.verdict_only = true;
  r.request_host = "Example.com:8443";
  return r;
}

TEST(Response, OnlyActionWritesAllSixScalars) {
  Response r;
  r.action = Action::ENGINE_OFF;
  // The keys 0a, 10, 18, 22, 2a and 32 are fields 1 to 6. Only the action has a value, 4, and the
  // empty header list writes nothing.
  EXPECT_EQ(r.Marshal(), "\x0a\x00\x10\x00\x18\x04\x22\x00\x2a\x00\x32\x00"s);
  EXPECT_EQ(r.Size(), 12u);
}

TEST(Response, NegativeStatusTakesTenBytesAndRoundTrips) {
  Response r;
  r.status_code = -1;
  r.action = Action::DENY;
  r.headers = {{"a", "b"}};
  const std::string bytes = r.Marshal();
  // Position 2 skips the empty id (0a 00). After the key come nine ff bytes with 63 bits and a
  // final 01 with the 64th, since -1 is sign-extended before encoding.
  EXPECT_EQ(bytes.substr(2, 11), "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  Response back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  EXPECT_EQ(back, r);
}

TEST(Response, UnknownActionNumberKept) {
  Response r;
  // 7 lies in the gap between NOTFOUND (5) and WHITE (10). The message has no other field, which
  // is enough because only the action is required.
  ASSERT_TRUE(r.Unmarshal(Int(3, 7)));
  EXPECT_EQ(static_cast<int>(r.action), 7);
  EXPECT_EQ(String(r.action), "7");
  EXPECT_EQ(String(Action::SPLASH_PASS), "SPLASH_PASS");
  EXPECT_EQ(ActionValue("WHITE_STATIC"), Action::WHITE_STATIC);
  EXPECT_FALSE(ActionValue("white").has_value());
}

TEST(RequestPhase, BodyAbsentVersusEmpty) {
  RequestPhase r = SampleRequest();
  r.body.reset();
  RequestPhase back;
  auto st = back.Unmarshal(r.Marshal());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proto: required field \"body\" not set");

  // Assigning "" sets the optional, whereas the reset above cleared it. Only this form passes the
  // required check.
  r.body = "";
  RequestPhase ok;
  ASSERT_TRUE(ok.Unmarshal(r.Marshal()));
  ASSERT_TRUE(ok.body.has_value());
  EXPECT_EQ(*ok.body, "");
  EXPECT_EQ(ok, r);
}

TEST(RequestPhase, OptionalFieldsAbsentDecodeToZeroAndAreWrittenBack) {
  RequestPhase r = SampleRequest();
  r.verdict_only = false;
  r.request_host.clear();
  std::string bytes = r.Marshal();
  // Drop the last two fields (19: 3 bytes, 20: 3 bytes) as an old module would.
  bytes.resize(bytes.size() - 6);
  RequestPhase back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  EXPECT_FALSE(back.verdict_only);
  EXPECT_EQ(back.request_host, "");
  EXPECT_EQ(back.Marshal(), r.Marshal());
  // Re-encoding restores the fields that were cut off: 98 01 is the key of field 19 (19 << 3 =
  // 152) with value 0, and a2 01 that of field 20 (162) with length 0.
  EXPECT_EQ(back.Marshal().substr(back.Size() - 6), "\x98\x01\x00\xa2\x01\x00"s);
}

TEST(RequestPhase, FirstMissingRequiredFieldIsNamed) {
  RequestPhase r = SampleRequest();
  std::string bytes;
  // Everything except server_name (2) and uri (15).
  RequestPhase full;
  ASSERT_TRUE(full.Unmarshal(r.Marshal()));
  // Two required fields are missing, and the error must name the one with the lower number. The
  // values are mostly empty, which shows that presence is what counts.
  bytes = Str(1, "x") + Str(3, "a") + Int(4, 1) + Str(5, "") + Int(6, 80) + Str(7, "") +
          Str(8, "") + Str(9, "") + Str(10, "") + Str(11, "") + Str(13, "") + Str(14, "") +
          Str(16, "") + Str(17, "") + Int(18, 0);
  RequestPhase back;
  auto st = back.Unmarshal(bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proto: required field \"server_name\" not set");

  RequestPhase empty;
  EXPECT_EQ(empty.Unmarshal("").error().text(), "proto: required field \"id\" not set");
  LogPhase log;
  EXPECT_EQ(log.Unmarshal("").error().text(), "proto: required field \"id\" not set");
  Response resp;
  EXPECT_EQ(resp.Unmarshal("").error().text(), "proto: required field \"action\" not set");
}

TEST(RequestPhase, UnknownFieldsOfEveryWireTypeAreSkippedAndDropped) {
  const RequestPhase r = SampleRequest();
  const std::string base = r.Marshal();
  // The group holds fields numbered 1, 2 and 3, which RequestPhase also has. Skipping must pass
  // over the whole group: if Int(1, 5) were read at the top level, it would fail as a wrong wire
  // type for Id.
  const std::string unknown[] = {
      Int(99, 300),
      Key(99, 1) + "12345678",
      Str(99, "junk"),
      Key(99, 3) + Int(1, 5) + Key(2, 3) + Str(3, "x") + Key(2, 4) + Key(99, 4),
      Key(99, 5) + "1234",
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(testing::PrintToString(u));
    RequestPhase back;
    // The unknown field stands on both sides of the sample, so a skip that ends one byte off
    // spoils the known fields that follow or the end of the input.
    ASSERT_TRUE(back.Unmarshal(u + base + u));
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.Marshal(), base);
  }
}

TEST(RequestPhase, LaterValuesWinAndAnyOrderIsRead) {
  RequestPhase r = SampleRequest();
  // Appends second values to a complete message. Single fields must take the later one, the port
  // keeps only the low 32 bits (0x50 = 80), a bool sent as 2 is true, and the header joins the
  // three of the sample.
  std::string bytes = r.Marshal() + Str(1, "second") + Str(13, "b2") +
                      Int(6, 0xFFFFFFFF00000050ull) + Int(18, 2) +
                      Str(12, Str(1, "k") + Str(2, "v"));
  RequestPhase back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  EXPECT_EQ(back.id, "second");
  EXPECT_EQ(back.body, "b2");
  EXPECT_EQ(back.server_port, 80);  // low 32 bits
  EXPECT_TRUE(back.location_is_re);
  ASSERT_EQ(back.headers.size(), 4u);
  EXPECT_EQ(back.headers.back(), (Header{"k", "v"}));
}

// The address is read without decoding, as Unmarshal would read it, past any field.
TEST(RequestPhase, ClientAddressOfAnEncodedRequest) {
  const std::string base = SampleRequest().Marshal();
  struct Case {
    std::string name, bytes, want;
  };
  // The group in the second case contains its own field 3, which must not be taken for the
  // address. In the cut case field 3 was read long before the damage, yet the result must still be
  // empty.
  const Case cases[] = {
      {"sample", base, "192.0.2.7"},
      {"past unknown fields of every type",
       Int(99, 300) + Key(99, 1) + "12345678" + Key(99, 5) + "1234" + Key(99, 3) + Str(3, "x") +
           Key(99, 4) + base,
       "192.0.2.7"},
      {"the later value wins", base + Str(3, "2001:db8::1"), "2001:db8::1"},
      {"none", Str(1, "id") + Str(13, ""), ""},
      {"cut short", base.substr(0, base.size() - 3), ""},
      {"garbage", "\xff\xff"s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned view points into c.bytes, which lives in the array and outlasts the comparison.
    EXPECT_EQ(RequestPhase::ClientAddressOf(c.bytes), c.want);
  }
}

TEST(Decode, ErrorTexts) {
  const std::string ok_tail = Str(1, "x");
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The prefix RequestPhase or Header in a text tells which decoder refused the input, as each one
  // is given its own message name. Wire types 6 and 7 do not exist in protobuf; they are tried on
  // the unknown field 99, so the error comes from skipping. A length of 2^63 does not fit a signed
  // 64-bit number and is reported as negative.
  const Case cases[] = {
      {"varint of eleven bytes", Key(4, 0) + std::string(10, '\x80') + "\x01",
       "proto: integer overflow"},
      {"truncated varint", "\x20\x80"s, "unexpected EOF"},
      {"truncated string",
       "\x0a\x05"
       "ab"s,
       "unexpected EOF"},
      {"length past int64", "\x0a" + Varint(0x8000000000000000ull),
       "proto: negative length found during unmarshaling"},
      {"tag zero", "\x00\x00"s, "proto: RequestPhase: illegal tag 0 (wire type 0)"},
      {"tag zero bytes type", "\x02"s, "proto: RequestPhase: illegal tag 0 (wire type 2)"},
      {"end group", Key(5, 4), "proto: RequestPhase: wiretype end group for non-group"},
      {"wrong wire type", Int(13, 1), "proto: wrong wireType = 0 for field Body"},
      {"wrong wire type port", Str(6, "80"), "proto: wrong wireType = 2 for field ServerPort"},
      {"wire type 6 skipped", Key(99, 6), "proto: illegal wireType 6"},
      {"wire type 7 skipped", Key(99, 7), "proto: illegal wireType 7"},
      {"unmatched end in group", Key(99, 3) + Key(98, 4) + Key(99, 4) + Key(97, 4),
       "proto: RequestPhase: wiretype end group for non-group"},
      {"unclosed group", Key(99, 3) + Int(1, 1), "unexpected EOF"},
      {"truncated fixed64", Key(99, 1) + "123", "unexpected EOF"},
      {"header without value", Str(12, Str(1, "k")), "proto: required field \"value\" not set"},
      {"header bad tag", Str(12, "\x00"s), "proto: Header: illegal tag 0 (wire type 0)"},
      {"header wrong type", Str(12, Int(1, 1)), "proto: wrong wireType = 0 for field Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPhase r;
    // Nearly all the inputs also lack required fields of RequestPhase, but those checks run after
    // the loop, so the decoding error comes first.
    auto st = r.Unmarshal(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
  // An end-group marker for an inner group is fine; one more closes nothing and is refused.
  RequestPhase r;
  auto st = r.Unmarshal(Key(99, 3) + Key(99, 4) + Key(98, 4));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proto: RequestPhase: wiretype end group for non-group");
  LogPhase lp;
  EXPECT_EQ(lp.Unmarshal(Str(2, "")).error().text(),
            "proto: wrong wireType = 2 for field ServerStatusCode");
  Response resp;
  // A valid field comes first here, so the error must arise in the middle of a message as well as
  // at its start.
  EXPECT_EQ(resp.Unmarshal(Str(6, "") + "\x00"s).error().text(),
            "proto: Response: illegal tag 0 (wire type 0)");
}

// Cross-checks against protobuf-c, generated from the same schema the modules compile.
TEST(CrossCheck, RequestPhaseBothWays) {
  const RequestPhase r = SampleRequest();
  const std::string ours = r.Marshal();
  Waf__RequestPhase* m = waf__request_phase__unpack(nullptr, ours.size(),
                                                    reinterpret_cast<const uint8_t*>(ours.data()));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->id, "req-1");
  EXPECT_EQ(m->server_port, 443);
  // The count is asserted and not merely expected, because the next line indexes the array.
  ASSERT_EQ(m->n_headers, 3u);
  EXPECT_STREQ(m->headers[1]->key, "User-Agent");
  // The body is compared by length, since a C string comparison would stop at its zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m->body.data), m->body.len), *r.body);
  EXPECT_TRUE(m->verdict_only);
  EXPECT_STREQ(m->request_host, "Example.com:8443");

  std::string theirs(waf__request_phase__get_packed_size(m), '\0');
  waf__request_phase__pack(m, reinterpret_cast<uint8_t*>(theirs.data()));
  // theirs already holds its own copy of the packed bytes, so the message can be released before
  // decoding.
  waf__request_phase__free_unpacked(m, nullptr);
  RequestPhase back;
  ASSERT_TRUE(back.Unmarshal(theirs));
  EXPECT_EQ(back, r);
}

TEST(CrossCheck, ResponseAndLogPhase) {
  Response r;
  r.id = "i";
  r.status_code = -5;
  r.action = Action::SPLASH;
  r.data = "<html>";
  r.ip = "::1";
  r.splash_cookie = "qxsplashchk=1";
  // The second header is empty in both parts. It must arrive as an element of its own and not
  // vanish, hence the count of 2 below.
  r.headers = {{"Content-Type", "text/html"}, {"", ""}};
  const std::string ours = r.Marshal();
  Waf__Response* m =
      waf__response__unpack(nullptr, ours.size(), reinterpret_cast<const uint8_t*>(ours.data()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->action, WAF__ACTION__SPLASH);
  EXPECT_EQ(m->status_code, -5);
  EXPECT_STREQ(m->splash_cookie, "qxsplashchk=1");
  ASSERT_EQ(m->n_headers, 2u);
  waf__response__free_unpacked(m, nullptr);

  Waf__LogPhase lp = WAF__LOG_PHASE__INIT;
  lp.id = const_cast<char*>("x");
  lp.server_status_code = 404;
  lp.http_version = const_cast<char*>("HTTP/2");
  // A null pointer with length 0 is how the C side sends an empty body, and it must decode as
  // present.
  lp.body.data = nullptr;
  lp.body.len = 0;
  std::string bytes(waf__log_phase__get_packed_size(&lp), '\0');
  waf__log_phase__pack(&lp, reinterpret_cast<uint8_t*>(bytes.data()));
  LogPhase back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  EXPECT_EQ(back.server_status_code, 404);
  // An optional without a value is unequal to any string, so this check also fails when the body
  // is absent.
  EXPECT_EQ(back.body, "");
}

TEST(Text, RequestPhaseDiagnosticForm) {
  RequestPhase r;
  r.id = "a\"b";
  r.headers = {{"k", "v\n"}};
  r.body = "\x01";
  const std::string s = r.String();
  // Quotes and newlines get a backslash form, and other control bytes three octal digits, as \001
  // below. The test searches for fragments, so it does not depend on the order of the fields.
  EXPECT_NE(s.find("id:\"a\\\"b\""), std::string::npos) << s;
  EXPECT_NE(s.find("headers:{key:\"k\" value:\"v\\n\"}"), std::string::npos) << s;
  EXPECT_NE(s.find("body:\"\\001\""), std::string::npos) << s;
  // Zero values are printed too, so the text shows the whole record and not just what was set.
  EXPECT_NE(s.find("client_port:0"), std::string::npos) << s;
}

}  // namespace
}  // namespace vigil::msgmodsec
