// The web-server modules' shared C code: frames, reply reading and reply checks.
#include "vigil_waf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An allocator that frees everything at the end of the test, as a request pool does.
class Pool {
 public:
  // The lambdas capture nothing, so they convert to the C function pointers protobuf-c expects,
  // and they find the pool through allocator_data. That pointer is this object's address, so a
  // Pool must not be copied or moved once in use.
  Pool() {
    allocator_.alloc = [](void* data, size_t size) -> void* {
      auto* self = static_cast<Pool*>(data);
      if (self->fail_) return nullptr;
      // When blocks_ grows, the inner vectors are moved and keep their heap buffers, so pointers
      // handed out earlier stay valid.
      self->blocks_.emplace_back(size);
      return self->blocks_.back().data();
    };
    allocator_.free = [](void*, void*) {};
    allocator_.allocator_data = this;
  }
  ProtobufCAllocator* get() { return &allocator_; }
  // Affects later allocations only; blocks already handed out stay usable.
  void Fail(bool on) { fail_ = on; }

 private:
  ProtobufCAllocator allocator_{};
  std::vector<std::vector<uint8_t>> blocks_;
  bool fail_ = false;
};

// Builds the daemon's side of the exchange: a 4-byte big-endian length and the packed message,
// without the type byte that module frames have.
std::string ReplyFrame(const Waf__Response& msg) {
  size_t len = waf__response__get_packed_size(&msg);
  std::string out(4 + len, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  vigil_waf_put_be32(p, static_cast<uint32_t>(len));
  waf__response__pack(&msg, p + 4);
  return out;
}

// Packs a request, checks the header bytes by position and decodes the rest again, so both the
// framing and the message contents are covered.
TEST(VigilWafFrame, RequestFrameCarriesTypeLengthAndMessage) {
  Pool pool;
  Waf__RequestPhase msg = WAF__REQUEST_PHASE__INIT;
  msg.id = const_cast<char*>("42");
  msg.method = const_cast<char*>("GET");
  Waf__Header* h = vigil_waf_header_new(pool.get(), "Host", 4, "example.test", 12);
  ASSERT_NE(h, nullptr);
  // The field is an array of pointers, so the address of the single pointer h serves as an array
  // of one. h must stay in scope until the message is packed.
  msg.headers = &h;
  msg.n_headers = 1;
  // Generated messages begin with the ProtobufCMessage base, which makes this cast valid.
  const auto* m = reinterpret_cast<const ProtobufCMessage*>(&msg);

  std::vector<uint8_t> buf(vigil_waf_frame_size(m));
  ASSERT_EQ(vigil_waf_frame_pack(WAF__MESSAGE_TYPE__LOG, m, buf.data()), buf.size());
  // The type byte comes from the argument alone: a RequestPhase message packed with the LOG type
  // carries 1.
  EXPECT_EQ(buf[0], 1);
  // The length field counts the message without the 5 header bytes.
  ASSERT_EQ(vigil_waf_get_be32(&buf[1]), buf.size() - 5);

  // A null allocator selects protobuf-c's default heap allocator, so this result needs the
  // explicit free at the end, unlike messages from the pool.
  Waf__RequestPhase* back = waf__request_phase__unpack(nullptr, buf.size() - 5, &buf[5]);
  ASSERT_NE(back, nullptr);  // required strings left NULL go out empty
  EXPECT_STREQ(back->id, "42");
  EXPECT_STREQ(back->server_name, "");
  ASSERT_EQ(back->n_headers, 1u);
  EXPECT_STREQ(back->headers[0]->key, "Host");
  EXPECT_STREQ(back->headers[0]->value, "example.test");
  waf__request_phase__free_unpacked(back, nullptr);
}

TEST(VigilWafFrame, ScanWaitsForTheWholeFrameAndRefusesOversizedOnes) {
  Waf__Response msg = WAF__RESPONSE__INIT;
  msg.action = WAF__ACTION__DENY;
  std::string frame = ReplyFrame(msg);
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  uint32_t len = 0;
  // Tries each incomplete length, from no bytes to one short of the frame, so cuts inside the
  // length field and inside the payload are both covered.
  for (size_t used = 0; used < frame.size(); used++) {
    EXPECT_EQ(vigil_waf_reply_scan(p, used, 1000, &len), VIGIL_WAF_AGAIN) << used;
  }
  EXPECT_EQ(vigil_waf_reply_scan(p, frame.size(), 1000, &len), VIGIL_WAF_OK);
  EXPECT_EQ(len, frame.size() - 4);
  // A second frame behind the first does not change the answer.
  std::string two = frame + frame;
  EXPECT_EQ(
      vigil_waf_reply_scan(reinterpret_cast<const uint8_t*>(two.data()), two.size(), 1000, &len),
      VIGIL_WAF_OK);
  // Only the 4 length bytes are given and the limit is one below the announced length, so the
  // refusal cannot depend on the payload having arrived.
  EXPECT_EQ(vigil_waf_reply_scan(p, 4, len - 1, &len), VIGIL_WAF_TOO_LARGE);
}

// Plays the receive loop documented in the header, with memcpy in place of recv, and decodes what
// the reader collected.
TEST(VigilWafReader, ReadsAFrameInAnyPiecesIntoExactlySizedMemory) {
  Waf__Response msg = WAF__RESPONSE__INIT;
  msg.action = WAF__ACTION__REDIRECT;
  msg.data = const_cast<char*>("/next");
  const std::string frame = ReplyFrame(msg);
  // The sizes cut the frame inside the length field (1 and 3), exactly behind it (4), and ask for
  // more than the length field holds (5 and 1000).
  for (size_t piece : {1u, 3u, 4u, 5u, 1000u}) {
    SCOPED_TRACE(piece);
    Pool pool;
    vigil_waf_reply_reader_t rd;
    vigil_waf_reply_reader_init(&rd, VIGIL_WAF_MAX_REPLY_SIZE);
    size_t off = 0;
    int rc = VIGIL_WAF_AGAIN;
    uint8_t* dst;
    size_t n;
    while ((n = vigil_waf_reply_reader_space(&rd, &dst)) > 0) {
      // The reader's own space caps each step: with piece 5 the first copy is still 4 bytes, and
      // the payload starts with the second.
      n = std::min({n, piece, frame.size() - off});
      std::memcpy(dst, frame.data() + off, n);
      off += n;
      rc = vigil_waf_reply_reader_advance(&rd, n, pool.get());
      // Leaving on any other result keeps rc as the final answer, which is checked after the loop.
      if (rc != VIGIL_WAF_AGAIN) break;
    }
    ASSERT_EQ(rc, VIGIL_WAF_OK);
    EXPECT_EQ(off, frame.size());  // never more than the frame
    Waf__Response* r = vigil_waf_response_unpack(pool.get(), rd.payload, rd.payload_len);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, WAF__ACTION__REDIRECT);
    EXPECT_STREQ(r->data, "/next");
  }
}

// The cases share one reader, which the helper resets each time; the allocator is made to fail
// last, since the earlier cases need it working.
TEST(VigilWafReader, RefusesOversizedEmptyAndUnallocatableReplies) {
  Pool pool;
  uint8_t* dst;
  vigil_waf_reply_reader_t rd;
  // Plays only the 4 length bytes of a reply. rd and dst are captured by reference, so the checks
  // between calls can inspect the reader as it was left.
  auto feed_length = [&](uint32_t len) {
    vigil_waf_reply_reader_init(&rd, VIGIL_WAF_MAX_REPLY_SIZE);
    EXPECT_EQ(vigil_waf_reply_reader_space(&rd, &dst), 4u);
    // dst points at the reader's own head buffer here, so the length is written where the next
    // call reads it.
    vigil_waf_put_be32(dst, len);
    return vigil_waf_reply_reader_advance(&rd, 4, pool.get());
  };
  EXPECT_EQ(feed_length(VIGIL_WAF_MAX_REPLY_SIZE + 1), VIGIL_WAF_TOO_LARGE);
  // The limit is inclusive: 1048576 bytes are accepted and wait for payload, while 1048577 are
  // refused.
  EXPECT_EQ(feed_length(VIGIL_WAF_MAX_REPLY_SIZE), VIGIL_WAF_AGAIN);
  EXPECT_EQ(vigil_waf_reply_reader_space(&rd, &dst), VIGIL_WAF_MAX_REPLY_SIZE);
  // Length 0: complete at once, and not a Response.
  EXPECT_EQ(feed_length(0), VIGIL_WAF_OK);
  // A completed reader asks for nothing more, which is what ends a receive loop.
  EXPECT_EQ(vigil_waf_reply_reader_space(&rd, &dst), 0u);
  EXPECT_EQ(vigil_waf_response_unpack(pool.get(), rd.payload, 0), nullptr);
  pool.Fail(true);
  // 10 is nonzero and below the limit, so this call gets as far as the failing allocator.
  EXPECT_EQ(feed_length(10), VIGIL_WAF_NOMEM);
}

// Each row gives the action, data and cookie of a reply and the fault expected. Rows with an empty
// string stand beside rows with NULL because both count as absent.
TEST(VigilWafReply, ChecksWhatAModuleCannotApply) {
  struct Case {
    int action;
    const char* data;
    const char* cookie;
    vigil_waf_reply_fault_t want;
  } cases[] = {
      {WAF__ACTION__ALLOW, nullptr, "a\r\nb", VIGIL_WAF_REPLY_USABLE},  // the module drops it
      {WAF__ACTION__DENY, nullptr, nullptr, VIGIL_WAF_REPLY_USABLE},
      {7, nullptr, nullptr, VIGIL_WAF_REPLY_UNKNOWN_ACTION},
      {-1, nullptr, nullptr, VIGIL_WAF_REPLY_UNKNOWN_ACTION},
      {WAF__ACTION__REDIRECT, "/next", nullptr, VIGIL_WAF_REPLY_USABLE},
      {WAF__ACTION__REDIRECT, "", nullptr, VIGIL_WAF_REPLY_NO_TARGET},
      {WAF__ACTION__SPLASH_PASS, nullptr, "c=1", VIGIL_WAF_REPLY_NO_TARGET},
      {WAF__ACTION__REDIRECT, "/a\nb", nullptr, VIGIL_WAF_REPLY_CRLF_TARGET},
      {WAF__ACTION__SPLASH_PASS, "/a", "c=1\r", VIGIL_WAF_REPLY_CRLF_COOKIE},
      {WAF__ACTION__GRAYLIST, "", nullptr, VIGIL_WAF_REPLY_NO_PAGE},
      {WAF__ACTION__SPLASH, nullptr, nullptr, VIGIL_WAF_REPLY_NO_PAGE},
      {WAF__ACTION__SPLASH, "<p>", nullptr, VIGIL_WAF_REPLY_USABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Waf__Response r = WAF__RESPONSE__INIT;
    // The cast lets numbers outside the enumeration, 7 and -1, into the message.
    r.action = static_cast<Waf__Action>(c.action);
    // The const_cast only satisfies the generated field type; the check reads the strings and does
    // not write them.
    r.data = const_cast<char*>(c.data);
    r.splash_cookie = const_cast<char*>(c.cookie);
    EXPECT_EQ(vigil_waf_reply_check(&r), c.want);
  }
}

TEST(VigilWafReply, ActionClassesAndVerdictWords) {
  // The range runs past the enumeration on both sides, so unknown values are tested along with the
  // known ones.
  for (int a = -1; a <= 60; a++) {
    // Each class function returns 0 or 1, so the sum is the number of classes an action is in.
    // Bounding it by the known flag shows that no known action is in two classes and no unknown
    // one is in any.
    int classes = vigil_waf_action_passes(a) + vigil_waf_action_denies(a) +
                  vigil_waf_action_shows_page(a) + vigil_waf_action_redirects(a);
    EXPECT_LE(classes, vigil_waf_action_is_known(a)) << a;
    // The enumeration of the schema is the list of known actions.
    EXPECT_EQ(vigil_waf_action_is_known(a) != 0,
              protobuf_c_enum_descriptor_get_value(&waf__action__descriptor, a) != nullptr)
        << a;
  }
  EXPECT_STREQ(vigil_waf_verdict_word(WAF__ACTION__DENY, 0), "blacklisted");
  // The same action with the flag at 0 and at 1 shows that whole_deny_family alone turns the
  // missing word into "blacklisted".
  EXPECT_EQ(vigil_waf_verdict_word(WAF__ACTION__BLACK_DENY, 0), nullptr);
  EXPECT_STREQ(vigil_waf_verdict_word(WAF__ACTION__BLACK_DENY, 1), "blacklisted");
  EXPECT_STREQ(vigil_waf_verdict_word(WAF__ACTION__DROP, 1), "blacklisted");
  EXPECT_STREQ(vigil_waf_verdict_word(WAF__ACTION__UNSUPPORTED_TYPE, 0), "graylisted_blocked");
  EXPECT_EQ(vigil_waf_verdict_word(WAF__ACTION__ALLOW, 1), nullptr);
}

// Covers the text helpers with a working pool first, then switches the pool to failing for the
// error results.
TEST(VigilWafText, VersionsCopiesAndHeaders) {
  Pool pool;
  EXPECT_STREQ(vigil_waf_http_version(pool.get(), 1, 1), "HTTP/1.1");
  EXPECT_STREQ(vigil_waf_http_version(pool.get(), 2, 0), "HTTP/2.0");
  // 0.9 folds to 9 and matches none of the constants, so this text is formatted and copied into
  // the pool.
  EXPECT_STREQ(vigil_waf_http_version(pool.get(), 0, 9), "HTTP/0.9");
  EXPECT_STREQ(vigil_waf_http_version(pool.get(), 1, 5), "HTTP/1.5");
  // Length 0 gives NULL even though the data pointer is valid.
  EXPECT_EQ(vigil_waf_strndup(pool.get(), "abc", 0), nullptr);
  EXPECT_STREQ(vigil_waf_strndup(pool.get(), "abcdef", 3), "abc");
  Waf__Header* h = vigil_waf_header_new(pool.get(), "X-Empty", 7, "", 0);
  ASSERT_NE(h, nullptr);
  // An empty value stays NULL without making the whole header fail, because its length was 0.
  EXPECT_EQ(h->value, nullptr);
  EXPECT_FALSE(vigil_waf_str_present(nullptr));
  EXPECT_FALSE(vigil_waf_str_present(""));
  EXPECT_TRUE(vigil_waf_has_crlf("a\rb"));
  EXPECT_FALSE(vigil_waf_has_crlf(nullptr));
  pool.Fail(true);
  EXPECT_EQ(vigil_waf_header_new(pool.get(), "K", 1, "v", 1), nullptr);
  // 1.5 is used because a constant version such as 1.1 would succeed without touching the
  // allocator.
  EXPECT_EQ(vigil_waf_http_version(pool.get(), 1, 5), nullptr);
}

// The extension cases include near misses: ".php6" is not in the list, ".phps" has a letter too
// many and "/php" has no dot.
TEST(VigilWafText, ScriptExtensionsAndRedirectCookies) {
  struct Case {
    const char* path;
    bool script;
  };
  const Case cases[] = {
      {"/index.php", true}, {"/a/B.PHP7", true}, {"/x.aspx", true},  {"/run.action", true},
      {"/x.do", true},      {"/x.php6", false},  {"/x.phps", false}, {"/php", false},
      {".pl", true},        {"/x.css", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vigil_waf_has_script_extension(c.path, strlen(c.path)) != 0, c.script);
  }
  // Only the first n bytes count.
  EXPECT_TRUE(vigil_waf_has_script_extension("/a.php?x", 6));

  EXPECT_EQ(vigil_waf_redirect_cookie(nullptr), nullptr);
  EXPECT_STREQ(vigil_waf_redirect_cookie(""), "");
  EXPECT_STREQ(vigil_waf_redirect_cookie("a=1; Path=/"), "a=1; Path=/");
  EXPECT_STREQ(vigil_waf_redirect_cookie("Set-Cookie: a=1"), " a=1");
  // Cut after the first colon, whatever it belongs to.
  EXPECT_STREQ(vigil_waf_redirect_cookie("a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT"),
               "28:00 GMT");
}

// The one rule both connectors send by. The cases where the two used to disagree: a capital
// prefix (/Login) and a query of many arguments are dynamic for both.
TEST(VigilWafDynamic, OneRuleForBothConnectors) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    vigil_waf_dynamic_t want;
  };
  // Most rows are built to satisfy a single rule, so the reason they expect shows which rule
  // fired. The static rows are near misses, such as two "&" instead of three.
  const Case cases[] = {
      {"POST", "/plain.txt", nullptr, VIGIL_WAF_DYNAMIC_METHOD},
      {"PATCH", "/a.css", nullptr, VIGIL_WAF_DYNAMIC_METHOD},
      {"post", "/plain.txt", nullptr, VIGIL_WAF_LOOKS_STATIC},  // methods are exact
      {"POSTS", "/plain.txt", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/dir/", nullptr, VIGIL_WAF_DYNAMIC_DIRECTORY},
      {"GET", "/files/...x", nullptr, VIGIL_WAF_DYNAMIC_TRAVERSAL},
      {"GET", "/a/../b.css", nullptr, VIGIL_WAF_DYNAMIC_TRAVERSAL},
      {"GET", "/INDEX.PHP", nullptr, VIGIL_WAF_DYNAMIC_EXTENSION},
      {"HEAD", "/index.php6", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/index.php/x.css", nullptr, VIGIL_WAF_DYNAMIC_PATH_INFO},
      {"GET", "/INDEX.PHP/x", nullptr, VIGIL_WAF_DYNAMIC_PATH_INFO},
      {"GET", "/a.php5/b", nullptr, VIGIL_WAF_DYNAMIC_PATH_INFO},
      {"GET", "/app/run.cgi/a/b.png", nullptr, VIGIL_WAF_DYNAMIC_PATH_INFO},
      {"GET", "/static/app.css", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/x.phpfoo", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/x.phpfoo/y.css", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/x.php6/y.css", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/docs/php/intro.html", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/app.js", "a=1&b=2&c=3&d=4", VIGIL_WAF_DYNAMIC_QUERY},
      {"GET", "/app.js", "a=1&b=2&c=3", VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/login", nullptr, VIGIL_WAF_DYNAMIC_PREFIX},
      {"GET", "/Login", nullptr, VIGIL_WAF_DYNAMIC_PREFIX},
      {"GET", "/loginpage", nullptr, VIGIL_WAF_DYNAMIC_PREFIX},
      {"GET", "/Admin/users", nullptr, VIGIL_WAF_DYNAMIC_PREFIX},
      {"GET", "/api", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/API/users", nullptr, VIGIL_WAF_DYNAMIC_PREFIX},
      {"GET", "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1", "h=1", VIGIL_WAF_DYNAMIC_PREFIX},
      {"GET", "/static/auth", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "/assets/app.js", nullptr, VIGIL_WAF_LOOKS_STATIC},
      {"GET", "", nullptr, VIGIL_WAF_LOOKS_STATIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A missing query is passed as NULL with length 0, since strlen must not be given a null
    // pointer.
    EXPECT_EQ(vigil_waf_looks_dynamic(c.method, strlen(c.method), c.path, strlen(c.path), c.query,
                                      c.query ? strlen(c.query) : 0),
              c.want);
  }
  // Lengths bound every text: nothing past them counts.
  EXPECT_EQ(vigil_waf_looks_dynamic("POSTX", 3, "/logo.png", 5, "&&&&", 2), VIGIL_WAF_LOOKS_STATIC);
  // Length 6 ends the path at "/a.css". Read in full, it would hold "/b.php/" and count as path
  // info.
  EXPECT_EQ(vigil_waf_looks_dynamic("GET", 3, "/a.css/b.php/c", 6, nullptr, 0),
            VIGIL_WAF_LOOKS_STATIC);
}

}  // namespace
