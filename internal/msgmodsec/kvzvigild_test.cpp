/*
 * Checks the SearchIP messages at three levels: exact bytes for small inputs, exact error texts
 * for malformed ones, and an exchange with the protobuf-c code in both directions. The byte tests
 * fix the rule that empty and false fields are still written, which a plain round trip would not
 * show. The byte strings carry the s suffix wherever a zero byte may occur, because a plain
 * literal would be cut at it.
 */
#include "internal/msgmodsec/kvzvigild.h"

#include <gtest/gtest.h>

extern "C" {
#include "kvzvigild.pb-c.h"
}

namespace vigil::msgmodsec {
namespace {

using namespace std::string_literals;

TEST(SearchIP, DocumentedBytes) {
  SearchIPRequest req;
  req.Ips = {"192.0.2.1"};
  req.RequestTimeout = 1500;
  // The key 0x10 with value 0 is AllowToUseCache, written although false. 1500 becomes dc 0b: the
  // low seven bits are 92 (0x5c, plus the continuation bit) and 11 * 128 makes up the rest.
  EXPECT_EQ(req.Marshal(),
            "\x0a\x09"
            "192.0.2.1"
            "\x10\x00\x18\xdc\x0b"s);

  SearchIPResponse resp;
  resp.Ips = {{"192.0.2.1", IpCategory::CATEGORY_BLACK}};
  // The entry is 13 (0x0d) bytes long: 2 + 9 for the address and 2 for the category. The closing
  // 12 00 is the empty Error.
  EXPECT_EQ(resp.Marshal(),
            "\x0a\x0d\x0a\x09"
            "192.0.2.1"
            "\x10\x01\x12\x00"s);

  SearchIPResponse back;
  ASSERT_TRUE(back.Unmarshal(resp.Marshal()));
  EXPECT_EQ(back, resp);
}

TEST(SearchIP, EmptyAndPartialMessages) {
  SearchIPRequest req;
  ASSERT_TRUE(req.Unmarshal(""));
  EXPECT_TRUE(req.Ips.empty());
  EXPECT_FALSE(req.AllowToUseCache);
  EXPECT_EQ(req.RequestTimeout, 0);

  SearchIPRequest only_ips;
  // The literal is split because "\x01a" would be read as one hex escape. The zero-length entry
  // must stay in the list as an empty string.
  ASSERT_TRUE(
      only_ips.Unmarshal("\x0a\x01"
                         "a"
                         "\x0a\x00"s));
  EXPECT_EQ(only_ips.Ips, (std::vector<std::string>{"a", ""}));

  SearchIPResponse resp;
  EXPECT_EQ(resp.Marshal(), "\x12\x00"s);
}

TEST(SearchIP, FoundIPRequiredFieldsAndUnknownCategory) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\x0a\x02\x10\x01"s, "proto: required field \"ip\" not set"},
      {"\x0a\x03\x0a\x01x"s, "proto: required field \"category\" not set"},
      {"\x0a\x02\x00\x00"s, "proto: FoundIP: illegal tag 0 (wire type 0)"},
      {"\x12\x01"s, "unexpected EOF"},
      {"\x10\x01"s, "proto: wrong wireType = 0 for field Error"},
  };
  for (const auto& c : cases) {
    SearchIPResponse r;
    auto st = r.Unmarshal(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
  SearchIPRequest req;
  EXPECT_EQ(req.Unmarshal("\x1a\x00"s).error().text(),
            "proto: wrong wireType = 2 for field RequestTimeout");

  SearchIPResponse r;
  // Category 7 is not in the enumeration, so it is kept as read and printed as digits.
  ASSERT_TRUE(r.Unmarshal("\x0a\x05\x0a\x01x\x10\x07"s));
  EXPECT_EQ(String(r.Ips[0].Category), "7");
  EXPECT_EQ(String(IpCategory::CATEGORY_GRAYSPLASH), "CATEGORY_GRAYSPLASH");
}

TEST(SearchIP, CrossCheckWithProtobufC) {
  SearchIPRequest req;
  req.Ips = {"10.0.0.1", "2001:db8::1"};
  req.AllowToUseCache = true;
  req.RequestTimeout = -3;
  const std::string ours = req.Marshal();
  auto* m = kelvaravigild__search_iprequest__unpack(nullptr, ours.size(),
                                                    reinterpret_cast<const uint8_t*>(ours.data()));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->n_ips, 2u);
  EXPECT_STREQ(m->ips[1], "2001:db8::1");
  EXPECT_TRUE(m->allowtousecache);
  EXPECT_EQ(m->requesttimeout, -3);
  // The strings in m belong to the unpacked message, so it is freed after the last check that
  // reads them.
  kelvaravigild__search_iprequest__free_unpacked(m, nullptr);

  Kelvaravigild__SearchIPResponse__FoundIP f1 = KELVARAVIGILD__SEARCH_IPRESPONSE__FOUND_IP__INIT;
  f1.ip = const_cast<char*>("10.0.0.1");
  f1.category = KELVARAVIGILD__IP_CATEGORY__CATEGORY_WHITE;
  Kelvaravigild__SearchIPResponse__FoundIP* list[] = {&f1};
  Kelvaravigild__SearchIPResponse resp = KELVARAVIGILD__SEARCH_IPRESPONSE__INIT;
  resp.n_ips = 1;
  resp.ips = list;
  // The pack function gets no buffer length, so the string must have the packed size before the
  // call.
  std::string theirs(kelvaravigild__search_ipresponse__get_packed_size(&resp), '\0');
  kelvaravigild__search_ipresponse__pack(&resp, reinterpret_cast<uint8_t*>(theirs.data()));
  SearchIPResponse back;
  ASSERT_TRUE(back.Unmarshal(theirs));
  ASSERT_EQ(back.Ips.size(), 1u);
  EXPECT_EQ(back.Ips[0], (SearchIPResponse_FoundIP{"10.0.0.1", IpCategory::CATEGORY_WHITE}));
  EXPECT_EQ(back.Error, "");
}

}  // namespace
}  // namespace vigil::msgmodsec
