/*
 * Runs the notifier against a local TLS server that records its requests, then checks what arrived
 * and what stayed in the queue. The Notifier fixture writes the token and identity files, pins the
 * clock and sets a one hour period, so a test that wants ticks shortens the period and calls Init
 * again. Tests wait on the server's counters and sleep only to show that nothing is sent. The
 * queue, clock and settings are process-wide, so each test has to start from an empty queue.
 * NotifierQueue and NotifierInit need no server.
 */
#include "internal/cnotifier/cnotifier.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace vigil::cnotifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A local messaging service over TLS with a certificate made for this test run.
class FakeService {
 public:
  explicit FakeService(const std::string& dir) {
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    // On failure port_ stays -1 and no server or thread exists; Ok then reports false and the
    // destructor has nothing to stop.
    if (std::system(cmd.c_str()) != 0) return;
    cert_ = dir + "/cert.pem";
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), (dir + "/key.pem").c_str());
    server_->Post("/api/v2/send-message/CAPTCHA_LIST",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    std::unique_lock l(mu_);
                    // Counted before the delay, while bodies_ grows after it. WaitArrived thus
                    // sees a request still in flight, and WaitRequests one that has been recorded.
                    ++arrived_;
                    cv_.notify_all();
                    if (delay_.count() > 0) {
                      const auto d = delay_;
                      // The lock is given up while sleeping so that the test can still wait on
                      // arrived_ or change the delay and the answer.
                      l.unlock();
                      std::this_thread::sleep_for(d);
                      l.lock();
                    }
                    // The three lists grow under one hold of mu_, so the same index in Body, Token
                    // and ContentType means the same request.
                    bodies_.push_back(req.body);
                    tokens_.push_back(req.get_header_value("X-Auth"));
                    content_types_.push_back(req.get_header_value("Content-Type"));
                    res.status = status_;
                    res.set_content(answer_, "application/json");
                    if (status_ == 200 && answer_ == R"({"status":"ok"})") ++ok_;
                    cv_.notify_all();
                  });
    // Binding before the thread starts gives Url() its port at once; listen_after_bind blocks, so
    // it needs a thread of its own.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~FakeService() {
    // Stopping makes listen_after_bind return, without which the join would not end.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return port_ > 0; }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api/v2/send-message/CAPTCHA_LIST";
  }
  const std::string& Cert() const { return cert_; }
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delay_ = d;
  }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // n is a total since the server was made, not a number of further requests. After 10 seconds the
  // result is false, so a missing request fails the test instead of hanging it.
  bool WaitRequests(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return bodies_.size() >= n; });
  }
  bool WaitArrived(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return arrived_ >= n; });
  }
  bool WaitOk(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return ok_ >= n; });
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return bodies_.size();
  }
  std::string Body(size_t i) {
    std::lock_guard l(mu_);
    return bodies_.at(i);
  }
  std::string Token(size_t i) {
    std::lock_guard l(mu_);
    return tokens_.at(i);
  }
  std::string ContentType(size_t i) {
    std::lock_guard l(mu_);
    return content_types_.at(i);
  }

 private:
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_, tokens_, content_types_;
  size_t ok_ = 0, arrived_ = 0;
  std::chrono::milliseconds delay_{0};
  int status_ = 200;
  std::string answer_ = R"({"status":"ok"})";
};

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vigil-cnotifier-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    service_ = std::make_unique<FakeService>(dir_);
    if (!service_->Ok()) GTEST_SKIP() << "openssl could not make a test certificate";
    testing::SetCaBundle(service_->Cert());
    testing::SetClock([] { return int64_t{1700000000}; });
    testing::ClearQueue();
    std::ofstream(dir_ + "/token") << "  secret-token\n";
    // The members are out of order, one number has 14 digits and one text holds angle brackets, so
    // the layout test can see sorting, exact integers and escaping.
    std::ofstream(dir_ + "/license.json")
        << R"({"id":"srv-1","zeta":12345678901234,"alpha":{"b":1,"a":"<x>"}})";
    cfg_.KvzApiHostEndpoint = service_->Url();
    cfg_.TokenPath = dir_ + "/token";
    cfg_.LicensePath = dir_ + "/license.json";
    cfg_.SendPeriod = 1h;  // tests send through Stop unless they shorten it
    cfg_.ShutdownTimeout = 5s;
    ASSERT_TRUE(Init(cfg_));
  }
  void TearDown() override {
    // Stop comes first because its last send still uses the server and the files that are removed
    // below.
    Stop();
    testing::ClearQueue();
    testing::SetClock(nullptr);
    service_.reset();
    fs::remove_all(dir_);
  }
  static nlohmann::json Items(const std::string& body) {
    return nlohmann::json::parse(body)["payload"]["items"];
  }

  std::string dir_;
  std::unique_ptr<FakeService> service_;
  CaptchaNotifierConfig cfg_;
};

TEST_F(Notifier, StopSendsOnceWithTheMessageLayout) {
  AddCaptchaEvent("192.0.2.1", "REQUESTED");
  AddCaptchaEvent("192.0.2.2", "PASSED");
  Start();
  Stop();
  ASSERT_EQ(service_->Count(), 1u);
  const std::string body = service_->Body(0);
  EXPECT_EQ(service_->Token(0), "secret-token");
  EXPECT_EQ(service_->ContentType(0), "application/json");
  const std::string prefix =
      R"({"license":{"alpha":{"a":"\u003cx\u003e","b":1},"id":"srv-1","zeta":12345678901234},)"
      R"("ver":2,"server_id":"srv-1","message_id":")";
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  // A UUID text is 36 characters in groups of 8, 4, 4, 4 and 12, so index 14, after 8+1+4+1
  // characters, is the version digit at the head of the third group.
  const std::string id = body.substr(prefix.size(), 36);
  EXPECT_EQ(id[14], '4');  // a version 4 UUID
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(body.substr(prefix.size() + 36),
            R"(","method":"CAPTCHA_LIST","payload":{"items":[)"
            R"({"method":"CAPTCHA","timestamp":1700000000,"attackers_ip":"192.0.2.1",)"
            R"("event":"REQUESTED","user_id":"0000000000000000000000000000000000000000",)"
            R"("plugin_id":"captcha"},{"method":"CAPTCHA","timestamp":1700000000,)"
            R"("attackers_ip":"192.0.2.2","event":"PASSED","user_id":)"
            R"("0000000000000000000000000000000000000000","plugin_id":"captcha"}]}})");
  EXPECT_TRUE(testing::Queued().empty());
  // Stopped: a second Stop sends nothing, and neither does Stop without Start.
  AddCaptchaEvent("192.0.2.3", "FAILED");
  Stop();
  EXPECT_EQ(service_->Count(), 1u);
  EXPECT_EQ(testing::Queued().size(), 1u);
}

// The identity record is forwarded as Go re-encodes a decoded map: members sorted by bytes at
// every level (after invalid UTF-8 became U+FFFD), the last duplicate winning, the writer's
// escapes.
TEST_F(Notifier, IdentityRecordIsForwardedInGoForm) {
  // The first case sorts & (0x26) before E (0x45) before a (0x61) and writes 1e21 as 1e+21. The
  // second shows that bytes compare as unsigned: z (0x7a) comes before the key starting with 0xc3,
  // and the lone 0xfe, turned into ef bf bd, comes last.
  struct Case {
    std::string license;
    std::string want;
  } cases[] = {
      {R"({"id":"a\u2028b","b":[],"a":{},"&":null,"E":[true,false,1.5,-3,0.1,1e21]})",
       R"({"\u0026":null,"E":[true,false,1.5,-3,0.1,1e+21],"a":{},"b":[],"id":"a\u2028b"})"},
      {"{\"\xc3\xa9\":1,\"\xfe\":2,\"z\":{\"y\":\"\xff<>&\\u2029\",\"x\":\"\\\"\\\\\\n\\t\\b\\f"
       "\\u0001\"},\"dup\":1,\"dup\":2}",
       "{\"dup\":2,\"z\":{\"x\":\"\\\"\\\\\\n\\t\\b\\f\\u0001\",\"y\":"
       "\"\xef\xbf\xbd\\u003c\\u003e\\u0026\\u2029\"},"
       "\"\xc3\xa9\":1,\"\xef\xbf\xbd\":2}"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ + "/license.json", std::ios::trunc) << c.license;
    AddCaptchaEvent("192.0.2.1", "REQUESTED");
    Start();
    Stop();
    ASSERT_TRUE(service_->WaitRequests(1));
    // Requests add up over the cases, and Stop returns only after its send, so the last body
    // belongs to this case.
    const std::string body = service_->Body(service_->Count() - 1);
    EXPECT_EQ(body.substr(0, body.find(",\"ver\":2,")), R"({"license":)" + c.want) << c.license;
  }
}

TEST_F(Notifier, SenderBatchesKeepsFailuresAndSkipsEmptyTicks) {
  cfg_.SendPeriod = 30ms;
  ASSERT_TRUE(Init(cfg_));
  // This adds 10001 events, one above the bound, so event "0" is dropped and "1" becomes the
  // front.
  for (int i = 0; i <= 10000; ++i)
    AddCaptchaEvent("10.0.0." + std::to_string(i % 250), std::to_string(i));
  EXPECT_EQ(testing::Queued().size(), 10000u);
  EXPECT_EQ(testing::Queued().front().event, "1");
  Start();
  ASSERT_TRUE(service_->WaitRequests(1));
  const auto items = Items(service_->Body(0));
  ASSERT_EQ(items.size(), 10000u);
  EXPECT_EQ(items.front()["event"], "1");
  EXPECT_EQ(items.back()["event"], "10000");

  // A 200 answer whose status is not "ok" keeps the events for the next tick.
  service_->Answer(200, R"({"status":"error"})");
  AddCaptchaEvent("192.0.2.9", "FAILED");
  // Three requests are the first batch and two tries of the new event, so index 2 below is a
  // repeat.
  ASSERT_TRUE(service_->WaitRequests(3));
  EXPECT_NE(service_->Body(2).find("192.0.2.9"), std::string::npos);  // sent again
  service_->Answer(500, "");
  ASSERT_TRUE(service_->WaitRequests(4));
  service_->Answer(200, "not json");
  ASSERT_TRUE(service_->WaitRequests(5));
  service_->Answer(200, R"({"status":"ok"})");
  // The second success is the event's delivery after the failed tries; the first was the batch of
  // 10000.
  ASSERT_TRUE(service_->WaitOk(2));
  EXPECT_NE(service_->Body(service_->Count() - 1).find("192.0.2.9"), std::string::npos);
  // Once delivered, empty ticks send nothing.
  EXPECT_TRUE(testing::Queued().empty());
  const size_t delivered = service_->Count();
  // Long enough for about five ticks of 30 ms.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(service_->Count(), delivered);
}

TEST_F(Notifier, AnOverrunningStopLeavesTheNextSenderRunning) {
  AddCaptchaEvent("192.0.2.1", "REQUESTED");
  Start();
  service_->Delay(400ms);  // the final send of the old pass is slow
  std::thread old_teardown([] { Stop(); });
  // Waiting for the arrival also proves that the old Stop has taken its sender out of Current;
  // before that, the Start below could find it running and do nothing. WaitRequests would not do,
  // as it returns only after the delay.
  ASSERT_TRUE(service_->WaitArrived(1));  // the old Stop's final send is in flight
  cfg_.SendPeriod = 20ms;
  ASSERT_TRUE(Init(cfg_));
  Start();  // the next pass's sender, while the old Stop still sends
  old_teardown.join();
  service_->Delay(0ms);
  // Read after the join, when the old send has been recorded and the queue is empty, so the next
  // request can only carry the new event.
  const size_t before = service_->Count();
  AddCaptchaEvent("192.0.2.2", "PASSED");
  ASSERT_TRUE(service_->WaitRequests(before + 1));  // delivered by the new sender's ticks
  EXPECT_NE(service_->Body(service_->Count() - 1).find("192.0.2.2"), std::string::npos);
}

TEST_F(Notifier, StopLosesAFailedFinalBatch) {
  service_->Answer(500, "");
  AddCaptchaEvent("192.0.2.1", "REQUESTED");
  Start();
  // Unlike the loop, Stop does not put a failed batch back, hence one request and an empty queue.
  Stop();
  EXPECT_EQ(service_->Count(), 1u);
  EXPECT_TRUE(testing::Queued().empty());
}

TEST_F(Notifier, TokenIsTrimmedAndControlCharactersRefused) {
  // Trimming takes the last newline but not the \r\n in the middle, and 0x0d is below 0x20, so
  // ReadToken refuses the token.
  std::ofstream(dir_ + "/token", std::ios::trunc) << "abc\r\ndef\n";
  cfg_.SendPeriod = 20ms;
  ASSERT_TRUE(Init(cfg_));
  AddCaptchaEvent("192.0.2.1", "REQUESTED");
  Start();
  // Time for about five ticks of 20 ms, each ending before a request is made.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service_->Count(), 0u);
  std::ofstream(dir_ + "/token.new") << "abc\n";
  fs::rename(dir_ + "/token.new", dir_ + "/token");  // the sender never sees half a file
  ASSERT_TRUE(service_->WaitRequests(1));
  EXPECT_EQ(service_->Token(0), "abc");
  // Refused before sending, the event stayed queued for this send.
  EXPECT_NE(service_->Body(0).find("192.0.2.1"), std::string::npos);
}

TEST(NotifierQueue, PushEventsKeepsTheNewestAndBound) {
  testing::ClearQueue();
  std::vector<CaptchaEvent> failed;
  for (int i = 0; i < 300; ++i) failed.push_back({1, "old", std::to_string(i)});
  // 9900 and 300 make 10200, so new events 0 to 199 go. The 9700 left, 200 to 9899, fill indexes 0
  // to 9699, and the returned batch starts at 9700.
  for (int i = 0; i < 9900; ++i) AddCaptchaEvent("new", std::to_string(i));
  testing::PushEvents(failed);
  auto q = testing::Queued();
  ASSERT_EQ(q.size(), 10000u);
  EXPECT_EQ(q.front().event, "200");  // the oldest 200 new ones are gone
  EXPECT_EQ(q[9699].event, "9899");
  EXPECT_EQ(q[9700].ip, "old");
  EXPECT_EQ(q.back().event, "299");

  std::vector<CaptchaEvent> huge;
  // Five above the bound: the batch replaces the whole queue and loses its own events 0 to 4.
  for (int i = 0; i < 10005; ++i) huge.push_back({1, "h", std::to_string(i)});
  testing::PushEvents(huge);
  q = testing::Queued();
  ASSERT_EQ(q.size(), 10000u);
  EXPECT_EQ(q.front().event, "5");
  testing::ClearQueue();
}

TEST(NotifierInit, Refusals) {
  CaptchaNotifierConfig c;
  c.KvzApiHostEndpoint = "https://x/api";
  c.TokenPath = "/t";
  c.LicensePath = "/l";
  c.ShutdownTimeout = 50s;
  // Zero and a negative period are both refused; -60'000'000'000 ns prints as -1m0s.
  for (auto period : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-60'000'000'000)}) {
    c.SendPeriod = period;
    EXPECT_EQ(Init(c).error().text(), "invalid CaptchaNotifierConfig: {https://x/api /t " +
                                          std::string(period.count() == 0 ? "0s" : "-1m0s") +
                                          " 50s /l}");
  }
  c.SendPeriod = 1min;
  // An empty endpoint is refused even with a good period, and leaves just a space after the brace
  // in the message.
  c.KvzApiHostEndpoint.clear();
  EXPECT_EQ(Init(c).error().text(), "invalid CaptchaNotifierConfig: { /t 1m0s 50s /l}");
}

}  // namespace
}  // namespace vigil::cnotifier
