#include "internal/netlink/ipset.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "pkg/ipaddr/ipaddr.h"

namespace vigil::netlink {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// An attribute in the kernel's layout, padded to 4 bytes.
std::vector<uint8_t> Attr(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v;
  Put16(v, static_cast<uint16_t>(4 + payload.size()));
  Put16(v, type);
  v.insert(v.end(), payload.begin(), payload.end());
  while (v.size() % 4) v.push_back(0);
  return v;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
std::vector<uint8_t> Str(std::string_view s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
Message ListMsg(std::vector<uint8_t> attrs, uint16_t flags = NLM_F_MULTI) {
  Message m;
  m.type = 0x0607;
  m.flags = flags;
  m.payload = Cat({Bytes({2, 0, 0, 0}), attrs});
  return m;
}
Message Code(int32_t code, uint16_t type = NLMSG_ERROR) {
  Message m;
  m.type = type;
  m.payload.resize(4);
  std::memcpy(m.payload.data(), &code, 4);
  return m;
}

TEST(IpsetMessages, TestRequestBytes) {
  const std::string name = "kvq.ipv4.whitelist";  // 18 bytes
  ASSERT_EQ(name.size(), 18u);
  auto v4 = ipaddr::ParseIp("192.0.2.1");
  auto msg = BuildTestRequest(name, v4->Wire());
  ASSERT_EQ(msg.size(), 68u);
  const auto head = Bytes({68, 0, 0, 0, 0x0b, 0x06, 0x05, 0, 0, 0, 0, 0, 0,  0, 0, 0,
                           16, 0, 0, 0, 5,    0,    1,    0, 6, 0, 0, 0, 23, 0, 2, 0});
  EXPECT_TRUE(std::equal(head.begin(), head.end(), msg.begin()));
  EXPECT_EQ(std::string(msg.begin() + 32, msg.begin() + 50), name);
  const auto tail = Bytes({0, 0, 16, 0, 7, 0x80, 12, 0, 1, 0x80, 8, 0, 1, 0x40, 192, 0, 2, 1});
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), msg.begin() + 50));

  // A mapped address goes as IPv4; another 16-byte address as IPv6 (80 bytes).
  EXPECT_EQ(BuildTestRequest(name, ipaddr::ParseIp("192.0.2.1")->bytes), msg);
  auto v6 = BuildTestRequest(name, ipaddr::ParseIp("2001:db8::1")->bytes);
  ASSERT_EQ(v6.size(), 80u);
  EXPECT_EQ(v6[52], 28);
  EXPECT_EQ(v6[56], 24);
  EXPECT_EQ(v6[60], 20);
  EXPECT_EQ(v6[62], 0x02);
  EXPECT_EQ(v6[63], 0x40);
  // Any other length: an empty DATA.
  auto odd = BuildTestRequest(name, std::vector<uint8_t>(5, 1));
  EXPECT_EQ(odd.size(), 56u);
  EXPECT_EQ(odd[52], 4);

  auto list = BuildListRequest(name);
  EXPECT_EQ(list.size(), 52u);
  EXPECT_EQ(list[4], 0x07);
  EXPECT_EQ(list[6], 0x05);
  EXPECT_EQ(list[7], 0x03);
}

TEST(IpsetMessages, TestResult) {
  EXPECT_TRUE(*ParseTestResult(Code(0)));
  auto not_member = ParseTestResult(Code(-4103));
  ASSERT_FALSE(not_member);
  EXPECT_EQ(IpSetCode(not_member.error()), 4103);
  EXPECT_EQ(not_member.error().text(), "ipset entity in set error");
  auto missing = ParseTestResult(Code(-2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), 2);
  EXPECT_EQ(IpSetCode(missing.error()), 0);
  EXPECT_EQ(KernelCodeError(-4200).text(), "errno 4200");
  // An unexpected type is no member and no error; a short payload is refused.
  Message other = Code(0, 0x0607);
  EXPECT_FALSE(*ParseTestResult(other));
  Message short_ack;
  short_ack.type = NLMSG_ERROR;
  EXPECT_FALSE(ParseTestResult(short_ack));
}

TEST(IpsetMessages, ListResult) {
  // hash:net: header with family 2, then entries with CIDR.
  auto entry = [](std::vector<uint8_t> ip, int cidr) {
    return Attr(0x8007, Cat({Attr(0x8001, Attr(0x4001, ip)), Attr(3, Bytes({cidr}))}));
  };
  auto net = ListMsg(
      Cat({Attr(1, Bytes({6})), Attr(2, Str("n")), Attr(5, Bytes({2})),
           Attr(0x8008, Cat({entry(Bytes({10, 0, 0, 0}), 8), entry(Bytes({192, 0, 2, 0}), 24)}))}));
  EXPECT_EQ(*ParseListResult({net}), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));

  // list:set split over two messages: the second has no family attribute.
  auto member = [](std::string_view n) { return Attr(0x8007, Attr(18, Str(n))); };
  auto first = ListMsg(Cat({Attr(2, Str("l")), Attr(5, Bytes({0})),
                            Attr(0x8007, Attr(0x4000 | 23, Bytes({0, 0, 0, 8}))),
                            Attr(0x8008, member("a.ipv4.x"))}));
  auto second = ListMsg(Cat({Attr(2, Str("l")), Attr(0x8008, member("b.ipv4.y"))}));
  EXPECT_EQ(*ParseListResult({first, second}), (std::vector<std::string>{"a.ipv4.x", "b.ipv4.y"}));

  // IPv6 members.
  const auto a6 = ipaddr::ParseIp("2001:db8::1")->bytes;
  auto v6 = ListMsg(
      Cat({Attr(5, Bytes({10})),
           Attr(0x8008, Attr(0x8007, Attr(0x8001, Attr(0x4002, std::vector<uint8_t>(
                                                                   a6.begin(), a6.end())))))}));
  EXPECT_EQ(*ParseListResult({v6}), std::vector<std::string>{"2001:db8::1"});

  // Interrupted dump, a code-0 answer and an unexpected type: no members, no error.
  EXPECT_TRUE(ParseListResult({ListMsg(Attr(5, Bytes({0})), NLM_F_MULTI | 0x10)})->empty());
  EXPECT_TRUE(ParseListResult({Code(0)})->empty());
  Message odd = Code(0, 0x0601);
  EXPECT_TRUE(ParseListResult({odd})->empty());
  EXPECT_EQ(ParseListResult({Code(-2)}).error().Errno(), 2);

  // Lengths that run past the data end the walk without reading beyond it.
  auto bad = ListMsg(Cat({Attr(5, Bytes({2})), Bytes({200, 0, 0x08, 0x80, 1, 2, 3, 4})}));
  EXPECT_TRUE(ParseListResult({bad})->empty());
}

TEST(IpsetMessages, SplitRejectsBadHeaders) {
  std::vector<Message> out;
  std::vector<uint8_t> ok(20, 0);
  ok[0] = 20;
  EXPECT_TRUE(SplitMessages(ok, out));
  EXPECT_EQ(out.size(), 1u);
  std::vector<uint8_t> too_long = ok;
  too_long[0] = 40;
  EXPECT_FALSE(SplitMessages(too_long, out));
  std::vector<uint8_t> too_short = ok;
  too_short[0] = 8;
  EXPECT_FALSE(SplitMessages(too_short, out));
}

// A fake kernel: answers tests from a membership table, records opens and closes.
struct FakeKernel {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> members;
  std::map<int, int> opened;      // slot -> count
  std::multiset<int> closed_ids;  // requester serials closed
  int serial = 0;
  int fail_factory = 0;  // next N factory calls fail
  bool fail_exchange = false;
  bool block_exchange = false;  // exchange waits until its deadline
};

class FakeRequester final : public Requester {
 public:
  FakeRequester(FakeKernel* k, int serial) : k_(k), serial_(serial) {}
  ~FakeRequester() override { Close(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lk(k_->mu);
    k_->closed_ids.insert(serial_);
  }
  Result<std::vector<Message>> Request(std::vector<uint8_t>& msg, bool, Deadline deadline,
                                       const Scope& scope) override {
    EXPECT_FALSE(closed_);
    if (k_->block_exchange) {
      while (Clock::now() < deadline && !scope.Canceled()) std::this_thread::sleep_for(1ms);
      if (scope.Canceled()) return Fail(Error("context canceled", ErrorKind::kCanceled));
      return Fail(Error("i/o timeout", ErrorKind::kDeadline));
    }
    if (k_->fail_exchange) return Fail(Error("netlink: recvfrom: broken"));
    // Set name at offset 32, address at the end.
    std::string name(reinterpret_cast<const char*>(msg.data() + 32));
    const bool v4 = msg[msg.size() - 6] == 0x01;
    std::string addr =
        ipaddr::FormatIpBytes(std::span(msg.data() + msg.size() - (v4 ? 4 : 16), v4 ? 4 : 16));
    std::lock_guard lk(k_->mu);
    return std::vector<Message>{Code(k_->members.count({name, addr}) ? 0 : -4103)};
  }

 private:
  FakeKernel* k_;
  int serial_;
  bool closed_ = false;
};

RequesterFactory FakeFactory(FakeKernel* k) {
  return [k](int slot) -> Result<std::unique_ptr<Requester>> {
    std::lock_guard lk(k->mu);
    if (k->fail_factory > 0) {
      --k->fail_factory;
      return Fail(Error("netlink: create socket: too many open files"));
    }
    ++k->opened[slot];
    return std::make_unique<FakeRequester>(k, k->serial++);
  };
}

Config SmallConfig(int workers, uint32_t ttl) {
  Config c;
  c.Workers = workers;
  c.TimesToLive = ttl;
  c.CacheTTL = 30s;
  c.BatchTimeout = 10ms;
  return c;
}

TEST(IpsetClient, PoolWearsOutAndReplacesSockets) {
  FakeKernel k;
  k.members.insert({"white", "192.0.2.1"});
  auto c = NewClientWithFactory(SmallConfig(1, 3), FakeFactory(&k));
  ASSERT_TRUE(c);
  auto ip = ipaddr::ParseIp("192.0.2.1");
  for (int i = 0; i < 7; ++i) {
    auto r = (*c)->Test("white", ip->Wire(), Clock::now() + 1s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r);
  }
  auto miss = (*c)->Test("white", ipaddr::ParseIp("192.0.2.2")->Wire(), Clock::now() + 1s);
  EXPECT_EQ(IpSetCode(miss.error()), 4103);
  (*c)->Stop();
  // Uses 1-3 on the first socket, 4-6 on the second, 7-8 on the third.
  EXPECT_EQ(k.opened[0], 3);
  EXPECT_EQ(k.closed_ids.size(), 3u);
  for (int id : k.closed_ids) EXPECT_EQ(k.closed_ids.count(id), 1u) << "closed twice: " << id;
  EXPECT_EQ((*c)->Test("white", ip->Wire(), Clock::now() + 1s).error().text(),
            "connection pool has been closed");
  EXPECT_EQ((*c)->NoPoolTest("white", ip->Wire(), Clock::now() + 1s).error().text(),
            "client has been stopped");
}

TEST(IpsetClient, ConstructionFailureAndNoFreeConnection) {
  FakeKernel k;
  k.fail_factory = 0;
  {
    FakeKernel bad;
    bad.fail_factory = 1;
    auto c = NewClientWithFactory(SmallConfig(2, 10), FakeFactory(&bad));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "failed to create #0 pool connection");
    EXPECT_TRUE(c.error().Is(ErrorKind::kConnection));
    ASSERT_NE(c.error().cause(), nullptr);
  }
  k.block_exchange = true;
  auto c = NewClientWithFactory(SmallConfig(1, 10), FakeFactory(&k));
  ASSERT_TRUE(c);
  auto ip = ipaddr::ParseIp("192.0.2.1");
  auto first = std::async(std::launch::async,
                          [&] { return (*c)->Test("s", ip->Wire(), Clock::now() + 300ms); });
  std::this_thread::sleep_for(50ms);
  auto second = (*c)->Test("s", ip->Wire(), Clock::now() + 20ms);
  EXPECT_EQ(second.error().text(), "no free connection");
  // A deadline during the exchange keeps the socket in the pool.
  EXPECT_TRUE(first.get().error().Is(ErrorKind::kDeadline));
  k.block_exchange = false;
  auto after = (*c)->Test("s", ip->Wire(), Clock::now() + 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(IpSetCode(after.error()), 4103);
  EXPECT_EQ(k.opened[0], 1);
}

TEST(IpsetClient, BrokenSocketIsRepairedAndClosedOnce) {
  FakeKernel k;
  auto c = NewClientWithFactory(SmallConfig(1, 10), FakeFactory(&k));
  ASSERT_TRUE(c);
  (*c)->SetRetryBaseForTest(1ms);
  k.fail_exchange = true;
  k.fail_factory = 2;  // the first repair attempt and one retry fail
  auto ip = ipaddr::ParseIp("192.0.2.1");
  EXPECT_FALSE((*c)->Test("s", ip->Wire(), Clock::now() + 1s));
  k.fail_exchange = false;
  // The repaired socket comes back into the pool.
  auto r = (*c)->Test("s", ip->Wire(), Clock::now() + 2s);
  ASSERT_TRUE(!r && IpSetCode(r.error()) == 4103) << (r ? "member" : r.error().text());
  (*c)->Stop();
  (*c)->Stop();
  for (int id : k.closed_ids) EXPECT_EQ(k.closed_ids.count(id), 1u);
  EXPECT_EQ(k.closed_ids.size(), 2u);
}

TEST(IpsetClient, StopIsBoundedWithMissingSockets) {
  FakeKernel k;
  auto c = NewClientWithFactory(SmallConfig(2, 10), FakeFactory(&k));
  ASSERT_TRUE(c);
  (*c)->SetRetryBaseForTest(1h);
  k.fail_exchange = true;
  k.fail_factory = 100;
  EXPECT_FALSE((*c)->Test("s", ipaddr::ParseIp("192.0.2.1")->Wire(), Clock::now() + 1s));
  const auto t0 = Clock::now();
  (*c)->Stop();
  EXPECT_LT(Clock::now() - t0, 3s);
}

// Many threads share a small pool whose sockets wear out quickly (meant for ThreadSanitizer too).
TEST(IpsetClient, ConcurrentTests) {
  FakeKernel k;
  k.members.insert({"s", "192.0.2.1"});
  auto c = NewClientWithFactory(SmallConfig(2, 5), FakeFactory(&k));
  ASSERT_TRUE(c);
  auto ip = ipaddr::ParseIp("192.0.2.1");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto r = (*c)->Test("s", ip->Wire(), Clock::now() + 5s);
        if (r && *r) ++hits;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 800);
  (*c)->Stop();
  std::lock_guard lk(k.mu);
  for (int id : k.closed_ids) EXPECT_EQ(k.closed_ids.count(id), 1u);
  EXPECT_EQ(static_cast<int>(k.closed_ids.size()), k.serial);
}

TEST(IpsetClient, RetryDelays) {
  std::vector<int64_t> got;
  std::chrono::milliseconds d{200};
  for (int i = 0; i < 7; ++i) {
    got.push_back(d.count());
    d = NextRetryDelay(d);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 5000, 5000}));
}

}  // namespace
}  // namespace vigil::netlink
