/*
 * Runs the sending collector against a local HTTP server that keeps what it receives, and compares
 * the bodies byte for byte. The fixture supplies a token file and a clock that tests move by hand,
 * so timestamps and heartbeats are exact. Most tests call Send directly; one runs the real loop
 * with a short tick. The last test covers the free functions and their installed collector
 * instead.
 */
#include "internal/stat/collector.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/stat/stat.h"

namespace vigil::stat {
namespace {

using namespace std::chrono_literals;

// The messaging service: records every POST and answers with a chosen status.
class CaptureServer {
 public:
  CaptureServer() {
    server_.Post("/api/v2/send-message/GENERAL_METRICS",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // Handlers run on the server's own threads, while the test thread reads the
                   // same fields through the accessors.
                   std::lock_guard lock(mu_);
                   bodies_.push_back(req.body);
                   auth_.push_back(req.get_header_value("X-Auth"));
                   type_ = req.get_header_value("Content-Type");
                   res.status = status_;
                 });
    // Binding before the thread starts means the port is known by the time Url is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CaptureServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const {
    return fmt::format("http://127.0.0.1:{}/api/v2/send-message/GENERAL_METRICS", port_);
  }
  void SetStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  // Returns a copy, so the caller can go through it while further requests arrive.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string Type() {
    std::lock_guard lock(mu_);
    return type_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> bodies_, auth_;
  std::string type_;
  int status_ = 200;
};

// The server is a member and thus already bound when SetUp asks for its URL. Collectors from Make
// read the fixture's clock through `this`, so they must not outlive the test.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/stat_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    token_ = dir_ + "/token";
    // White space on both sides checks that the token is trimmed at the front as well as at the
    // end.
    std::ofstream(token_) << " secret-token\n";
    cfg_.StatSendUrl = server_.Url();
    cfg_.TokenPath = token_;
    cfg_.DelayMetricSlots = {100, 500, 1000, 2000};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Copies cfg_ at the time of the call; later changes to it need a new collector.
  std::unique_ptr<ApiStatCollector> Make() {
    return std::make_unique<ApiStatCollector>(cfg_, [this] { return now_.load(); });
  }

  CaptureServer server_;
  std::string dir_, token_;
  Config cfg_;
  std::atomic<int64_t> now_{1700000000};
};

// Spells out the expected entry separately from the collector, so a change of format there makes
// the tests fail.
std::string Entry(const std::string& name, uint64_t v, int64_t ts) {
  return fmt::format(R"({{"name":"{}","value":{},"ctimestamp":{}}})", name, v, ts);
}

TEST_F(CollectorTest, BucketsNamesAndHeaders) {
  auto c = Make();
  c->SetNetworkDelay(100ms, true);
  c->SetNetworkDelay(std::chrono::microseconds(100900), true);  // 100.9 ms counts as 100
  c->SetNetworkDelay(101ms, true);
  c->SetNetworkDelay(2001ms, true);
  c->SetNetworkDelay(5ms, false);
  c->SetYamlEvaluateDelay(3ms);
  // Exactly on the last slot: this still counts as le_2000ms, while the 2001 ms above goes to
  // gt_2000ms.
  c->SetL7ProtMatchDelay(2000ms, false);
  c->AddUamTriggered();
  c->AddL7ProtTriggered();
  c->AddL7ProtTriggered();
  ASSERT_TRUE(c->Send().has_value());

  const int64_t t = now_;
  // The whole string is compared, which also fixes the order: histograms in the collector's table
  // order, success before fail, then the two trigger counts. The le_100ms count is 2 from 100 ms
  // and 100.9 ms.
  const std::string want = "{\"payload\":[" +
                           Entry("edgeveil.network.success.delay.le_100ms", 2, t) + "," +
                           Entry("edgeveil.network.success.delay.le_500ms", 1, t) + "," +
                           Entry("edgeveil.network.success.delay.gt_2000ms", 1, t) + "," +
                           Entry("edgeveil.network.fail.delay.le_100ms", 1, t) + "," +
                           Entry("edgeveil.l7prot.match.fail.delay.le_2000ms", 1, t) + "," +
                           Entry("edgeveil.yaml.evaluate.success.delay.le_100ms", 1, t) + "," +
                           Entry("edgeveil.uam.triggered", 1, t) + "," +
                           Entry("edgeveil.l7prot.triggered", 2, t) + "]}\n";
  ASSERT_EQ(server_.Bodies().size(), 1u);
  EXPECT_EQ(server_.Bodies()[0], want);
  EXPECT_EQ(server_.Auth()[0], "secret-token");  // trimmed of the file's white space
  EXPECT_EQ(server_.Type(), "application/json");

  // Nothing collected since: an empty list, not null.
  ASSERT_TRUE(c->Send().has_value());
  EXPECT_EQ(server_.Bodies()[1], "{\"payload\":[]}\n");
}

// Walks the clock through the heartbeat rules: announced on the first send, silent while the
// period runs, announced early after a switch from off to on, and due again after exactly 43200
// seconds.
TEST_F(CollectorTest, Heartbeats) {
  auto c = Make();
  c->SetUamEnabled(true);
  ASSERT_TRUE(c->Send().has_value());
  now_ += 60;
  ASSERT_TRUE(c->Send().has_value());
  c->SetUamEnabled(false);
  c->SetUamEnabled(true);  // switched on again: announced with the next send
  // The feature was never on, so this neither adds an entry nor brings the heartbeat forward.
  c->SetL7ProtEnabled(false);
  now_ += 60;
  ASSERT_TRUE(c->Send().has_value());
  now_ += 43200;
  // From here both features share one heartbeat time, so each later announcement carries both
  // entries.
  c->SetL7ProtEnabled(true);
  ASSERT_TRUE(c->Send().has_value());
  // One second short of the period, so the send has to be empty; the next second makes it due.
  now_ += 43199;
  ASSERT_TRUE(c->Send().has_value());
  now_ += 1;
  ASSERT_TRUE(c->Send().has_value());

  const auto b = server_.Bodies();
  ASSERT_EQ(b.size(), 6u);
  const int64_t t0 = 1700000000;
  EXPECT_EQ(b[0], "{\"payload\":[" + Entry("edgeveil.uam.enabled", 1, t0) + "]}\n");
  EXPECT_EQ(b[1], "{\"payload\":[]}\n");
  EXPECT_EQ(b[2], "{\"payload\":[" + Entry("edgeveil.uam.enabled", 1, t0 + 120) + "]}\n");
  const int64_t t3 = t0 + 120 + 43200;
  EXPECT_EQ(b[3], "{\"payload\":[" + Entry("edgeveil.uam.enabled", 1, t3) + "," +
                      Entry("edgeveil.l7prot.enabled", 1, t3) + "]}\n");
  EXPECT_EQ(b[4], "{\"payload\":[]}\n");
  EXPECT_EQ(b[5], "{\"payload\":[" + Entry("edgeveil.uam.enabled", 1, t3 + 43200) + "," +
                      Entry("edgeveil.l7prot.enabled", 1, t3 + 43200) + "]}\n");
}

TEST_F(CollectorTest, MissingTokenKeepsFiguresAndErrorStatusDropsThem) {
  auto c = Make();
  // Moving the file away makes the token read fail before any figure is taken.
  std::filesystem::rename(token_, token_ + ".moved");
  c->AddUamTriggered();
  auto st = c->Send();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "dispatch cancelled because token retrieval failed: open " + token_ +
                                   ": no such file or directory");
  EXPECT_TRUE(server_.Bodies().empty());

  std::filesystem::rename(token_ + ".moved", token_);
  // Adds to the trigger kept from the failed send, which is why the first body below shows 2.
  c->AddUamTriggered();
  server_.SetStatus(500);
  ASSERT_TRUE(c->Send().has_value());  // an error status counts as delivered
  server_.SetStatus(200);
  ASSERT_TRUE(c->Send().has_value());
  const auto b = server_.Bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "{\"payload\":[" + Entry("edgeveil.uam.triggered", 2, now_) + "]}\n");
  EXPECT_EQ(b[1], "{\"payload\":[]}\n");

  // A transport failure loses the figures taken.
  cfg_.StatSendUrl = "http://127.0.0.1:1/x";
  // Nothing is expected to listen on port 1, so the connection fails after the figures have been
  // taken.
  auto dead = Make();
  dead->AddUamTriggered();
  EXPECT_FALSE(dead->Send().has_value());
}

// Eight threads record while another sends without pause. Each recording must show up in exactly
// one body, so the values of all bodies add up to 8 * 20000 = 160000.
TEST_F(CollectorTest, ConcurrentRecordingAndSendingLoseNothing) {
  auto c = Make();
  constexpr int kThreads = 8, kPerThread = 20000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      ASSERT_TRUE(c->Send().has_value());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Values from 0 to 2999 ms reach every bucket including the overflow one, and the parity
        // of the thread number splits them between success and fail.
        c->SetVerdictDelay(std::chrono::milliseconds(i % 3000), t % 2 == 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  sender.join();
  // Collects what was recorded after the sender's last pass; without it the total could fall
  // short.
  ASSERT_TRUE(c->Send().has_value());
  uint64_t total = 0;
  for (const auto& body : server_.Bodies()) {
    const auto doc = nlohmann::json::parse(body);
    for (const auto& e : doc["payload"]) total += e["value"].get<uint64_t>();
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kPerThread);
}

// Passing no clock selects the system time, so this test looks at names and counts, not
// timestamps.
TEST_F(CollectorTest, SendLoopAndStop) {
  auto c = std::make_unique<ApiStatCollector>(cfg_, nullptr, 30ms);
  c->AddL7ProtTriggered();
  c->Run();
  // Sends of consecutive ticks may overlap and arrive in either order.
  const auto carried = [&] {
    int n = 0;
    for (const auto& body : server_.Bodies()) {
      n += body.find("edgeveil.l7prot.triggered") != std::string::npos;
    }
    return n;
  };
  // Waits up to about five seconds for the trigger to arrive and for a second body, which shows
  // that the loop goes on after its first send.
  for (int i = 0; i < 500 && (carried() == 0 || server_.Bodies().size() < 2); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  c->Stop();
  // Stop has joined every send, so the count is final: one body carried the trigger and no other
  // repeated it.
  EXPECT_EQ(carried(), 1);
  EXPECT_GE(server_.Bodies().size(), 2u);
}

TEST(StatFunctions, LifeCycle) {
  // Clears whatever collector an earlier test in the same process may have installed, so that the
  // call below finds none.
  ResetForTest();
  // The ERROR line goes to the log (standard output before the logs are set up).
  EXPECT_DEATH(AddUamTriggered(), "");

  Config cfg;
  cfg.TokenPath = "/nonexistent";
  EXPECT_EQ(Init(cfg).error().text(), "stat send URL is required");
  cfg.StatSendUrl = "http://127.0.0.1:1/x";
  cfg.TokenPath = "";
  EXPECT_EQ(Init(cfg).error().text(), "token path is required");
  cfg.TokenPath = "/nonexistent";
  cfg.StatSendInterval = 0;  // takes the default instead of spinning
  // Init succeeds although the token file does not exist: only an empty path is refused.
  ASSERT_TRUE(Init(cfg).has_value());
  SetNetworkDelay(1ms, true);
  Stop();
  // Reports after Stop are ignored.
  SetNetworkDelay(1ms, true);
  SetUamEnabled(true);
  AddL7ProtTriggered();
}

}  // namespace
}  // namespace vigil::stat
