/*
 * Pins the encoder to exact bytes, written as hex, and then decodes them again to check values and
 * presence. Outcome builds the common message, an EDGEVEIL event whose edgev part has nothing but
 * captcha set. With VIGIL_KVQ_PBC defined, a further test exchanges messages with protobuf-c in
 * both directions, which would reveal a mistake made alike in our encoder and decoder.
 */
#include "internal/kvqparcel/kvqparcel.h"

#include <gtest/gtest.h>

#ifdef VIGIL_KVQ_PBC
#include "qx_message.pb-c.h"
#endif

namespace vigil::kvqparcel {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up positive, so each gives exactly two
  // digits.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

SendInfo Outcome(std::string ip, int32_t ts, Captcha c) {
  SendInfo m;
  m.method = SendInfo::Method::EDGEVEIL;
  m.ip = std::move(ip);
  m.timestamp = ts;
  m.edgev.emplace().captcha = c;
  return m;
}

TEST(Kvqparcel, OutcomeFrameBytes) {
  auto f = Frame(Outcome("192.0.2.1", 1700000000, Captcha::PASSED));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 25u);
  // The prefix 0017 is 23: two bytes of method, eleven of ip, six of timestamp and four of edgev.
  // With the prefix itself that makes 25.
  EXPECT_EQ(Hex(*f),
            "0017"
            "0801"
            "1209" +
                Hex("192.0.2.1") +
                "2080e2cfaa06"
                "2a022002");
  // NA is still written; a negative time stamp is a ten-byte varint.
  auto na = Marshal(Outcome("x", -1, Captcha::NA));
  EXPECT_EQ(Hex(*na),
            "0801"
            "120178"
            "20ffffffffffffffffff01"
            "2a022000");

  // The decoder takes a bare message, so the two length bytes are cut off. The temporary string
  // may die after this line because decoded messages own their text.
  auto back = UnmarshalSendInfo(f->substr(2));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ip, "192.0.2.1");
  ASSERT_TRUE(back->edgev);
  EXPECT_EQ(back->edgev->captcha, Captcha::PASSED);
  EXPECT_FALSE(back->edgev->user_id);
  EXPECT_EQ(back->edgev->UserId(), std::string(40, '0'));
  EXPECT_FALSE(back->edgev->request_data);
  EXPECT_FALSE(back->edgev->modsec_data);
  EXPECT_FALSE(back->proactive);
}

TEST(Kvqparcel, DecodingRules) {
  // HeaderItem without name.
  EXPECT_EQ(UnmarshalHeaderItem("\x12\x01v").error().text(),
            R"(proto: required field "name" not set)");
  // SendInfo with an unknown field 7 (varint) in the middle.
  std::string m = *Marshal(Outcome("1.2.3.4", 5, Captcha::FAILED));
  // 0x38 is 7 << 3 with wire type 0, and 0x2a is its value. Both must be skipped for the method
  // behind them to be read.
  m.insert(0, "\x38\x2a");
  auto s = UnmarshalSendInfo(m);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->edgev->captcha, Captcha::FAILED);
  // Holds a method but neither ip nor timestamp.
  EXPECT_FALSE(UnmarshalSendInfo("\x08\x01"));
}

TEST(Kvqparcel, ProactiveQueueOrderAndRequiredVersion) {
  ProactiveQueue q;
  q.recognizer_id = 7;
  EXPECT_EQ(Marshal(q).error().text(), R"(proto: required field "version" not set)");
  q.version = 1;
  q.queue = {1, 2};
  q.env = {"e"};
  q.recognizer_sub_id = 3;
  q.action = ProactiveQueue::Action::BLOCK;
  auto b = Marshal(q);
  ASSERT_TRUE(b);
  // 25 is field 4 as fixed32, repeated for each queue element. Fields 30 and 31 have two-byte
  // keys, f001 and f801.
  EXPECT_EQ(Hex(*b),
            "0801"
            "1007"
            "2501000000"
            "2502000000"
            "2a0165"
            "f00103"
            "f80102");
  auto back = UnmarshalProactiveQueue(*b);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->queue, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(back->action, ProactiveQueue::Action::BLOCK);
}

#ifdef VIGIL_KVQ_PBC
TEST(Kvqparcel, ProtobufCReadsOurBytes) {
  SendInfo m = Outcome("2001:db8::7", 1700000123, Captcha::FAILED);
  m.edgev->user_id = "u1";
  m.edgev->request_data.emplace().uri = "/x";
  m.edgev->request_data->header.push_back({"Host", "h"});
  auto& p = m.proactive.emplace();
  p.version = 3;
  p.recognizer_id = 9;
  p.queue = {7};
  p.env = {"a", "b"};
  auto bytes = Marshal(m);
  ASSERT_TRUE(bytes);
  // The null allocator selects the library's default one; the result is heap memory that
  // kvqparcel__send_info__free_unpacked must release.
  auto* d = kvqparcel__send_info__unpack(nullptr, bytes->size(),
                                         reinterpret_cast<const uint8_t*>(bytes->data()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->method, KVQPARCEL__SEND_INFO__METHOD__EDGEVEIL);
  EXPECT_STREQ(d->ip, "2001:db8::7");
  EXPECT_EQ(d->timestamp, 1700000123);
  ASSERT_NE(d->edgev, nullptr);
  EXPECT_EQ(d->edgev->captcha, KVQPARCEL__EDGE_VEIL_DATA__CAPTCHA__FAILED);
  EXPECT_STREQ(d->edgev->user_id, "u1");
  ASSERT_EQ(d->edgev->request_data->n_header, 1u);
  EXPECT_STREQ(d->edgev->request_data->header[0]->name, "Host");
  EXPECT_STREQ(d->edgev->request_data->uri, "/x");
  ASSERT_NE(d->proactive, nullptr);
  EXPECT_EQ(d->proactive->version, 3u);
  ASSERT_EQ(d->proactive->n_queue, 1u);
  EXPECT_EQ(d->proactive->queue[0], 7u);
  ASSERT_EQ(d->proactive->n_env, 2u);
  // And ours reads theirs.
  std::string back(kvqparcel__send_info__get_packed_size(d), '\0');
  // Packing does no bounds check, so the buffer was sized by the library beforehand. It reads from
  // d, hence the release comes after it.
  kvqparcel__send_info__pack(d, reinterpret_cast<uint8_t*>(back.data()));
  kvqparcel__send_info__free_unpacked(d, nullptr);
  auto ours = UnmarshalSendInfo(back);
  ASSERT_TRUE(ours) << ours.error().text();
  EXPECT_EQ(ours->edgev->request_data->header[0].name, "Host");
  EXPECT_EQ(ours->proactive->env, (std::vector<std::string>{"a", "b"}));
}
#endif

}  // namespace
}  // namespace vigil::kvqparcel
