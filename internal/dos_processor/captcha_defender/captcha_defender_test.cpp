/*
 * Exercises the captcha flood detector end to end: counting, alerting, cleanup and delivery of the
 * alert. Each test builds a defender with a fixed or hand-moved clock, feeds it requests through
 * Req and then looks at the returned value and, where it matters, at the shared EventStorage.
 * Alerts go either into a Recorder or through the real sender to a Unix socket path. Expected
 * counts follow from the maximum and time frame passed to Cfg, so changing either means
 * recalculating the numbers below.
 */
#include "internal/dos_processor/captcha_defender/captcha_defender.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace vigil::captcha_defender {
namespace {

// The view is optional so that it can be built last, after the phase it is made from has its
// fields and headers.
struct Req {
  explicit Req(std::string ip, std::string xrw = "") {
    phase.client_address = "10.0.0.1";
    phase.real_ip = std::move(ip);
    phase.unparsed_uri = "/";
    phase.body = "";
    if (!xrw.empty()) phase.headers.push_back({"X-Requested-With", std::move(xrw)});
    view.emplace(phase);
  }
  msgmodsec::RequestPhase phase;
  std::optional<wraps::WrappedRequestInfo> view;
};

// Stands in for the alert sender: it notes the call first and then returns `result`, so failed
// sends are recorded too. Fn captures this object, which must therefore outlive the defender using
// it.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> sent;
  Status result;
  SendAlertFn Fn() {
    return [this](const std::string& path, std::string_view bytes) {
      sent.emplace_back(path, std::string(bytes));
      return result;
    };
  }
};

Config Cfg(int64_t max, int64_t frame) {
  Config c;
  c.AgentSockPath = "/agent.sock";
  c.MaxCount = max;
  c.TTL = 600;
  c.TimeFrame = frame;
  return c;
}

TEST(CaptchaDefender, CountsAlertsAndStartsOver) {
  auto storage = std::make_shared<EventStorage>();
  Recorder rec;
  int64_t now = 1000;
  auto d = NewCaptchaDefenderWith(Cfg(3, 60), storage, rec.Fn(), [&] { return now; });
  Req r("203.0.113.5");
  // Three requests at 1000 reach the maximum of 3 without exceeding it, so no alert goes out yet.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d->IsAttack(*r.view).value());
  EXPECT_TRUE(rec.sent.empty());
  now = 1060;  // the first request sits exactly at the threshold and still counts
  EXPECT_TRUE(d->IsAttack(*r.view).value());
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].first, "/agent.sock");
  EXPECT_EQ(rec.sent[0].second,
            "{\"method\":\"CAPTCHA_DOS_ALERT\",\"attackers_ip\":\"203.0.113.5\",\"message\":"
            "\"Blacklisted for CAPTCHA_DOS_ALERT after 4 captcha requests\",\"retries\":4,"
            "\"ttl\":600,\"expiration\":1660,\"timestamp\":1060}\n");
  // The alert dropped the three old times along with the fourth, so the next request starts a new
  // list holding just 1060.
  EXPECT_FALSE(storage->TimeEventList("203.0.113.5").second);
  EXPECT_TRUE(d->IsAttack(*r.view).value());
  EXPECT_EQ(storage->TimeEventList("203.0.113.5").first, std::vector<int64_t>{1060});

  // AJAX requests in any case are never counted.
  for (const char* xrw : {"XMLHttpRequest", "xmlhttprequest", "XMLHTTPREQUEST"}) {
    Req a("198.51.100.1", xrw);
    EXPECT_FALSE(d->IsAttack(*a.view).value());
  }
  // The header has to match as a whole: a longer value that merely begins with the AJAX one is
  // counted.
  Req partial("198.51.100.1", "XMLHttpRequest2");
  EXPECT_TRUE(d->IsAttack(*partial.view).value());
  EXPECT_EQ(storage->TimeEventList("198.51.100.1").first.size(), 1u);
}

TEST(CaptchaDefender, FailedAlertForgetsHistoryAndSkipsCleanup) {
  auto storage = std::make_shared<EventStorage>();
  Recorder rec;
  rec.result = Fail(Error("boom"));
  auto d = NewCaptchaDefenderWith(Cfg(1, 60), storage, rec.Fn(), [] { return int64_t{5000}; });
  Req r("203.0.113.7");
  // With a maximum of 1 the first request is within the limit and the second makes 2, which
  // triggers the send.
  EXPECT_TRUE(d->IsAttack(*r.view).value());
  auto res = d->IsAttack(*r.view);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "captchaDefender.IsAttack().sendAlert(): boom");
  EXPECT_FALSE(storage->TimeEventList("203.0.113.7").second);

  // The real sender without a listener: the dial error, wrapped twice.
  Config c = Cfg(1, 60);
  c.AgentSockPath = "/nonexistent/alert.sock";
  // A null sender selects the real socket sender.
  auto real = NewCaptchaDefenderWith(c, storage, nullptr, [] { return int64_t{5000}; });
  EXPECT_TRUE(real->IsAttack(*r.view).value());
  res = real->IsAttack(*r.view);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "captchaDefender.IsAttack().sendAlert(): CaptchaDefender.sendAlert() = dialer.Dial() "
            "terminated with an error: dial unix /nonexistent/alert.sock: connect: no such file "
            "or directory");
  EXPECT_FALSE(storage->TimeEventList("203.0.113.7").second);
}

TEST(CaptchaDefender, OffWithoutMaximumAndNegativeWindow) {
  auto storage = std::make_shared<EventStorage>();
  Recorder rec;
  for (int64_t max : {0, -3}) {
    auto d = NewCaptchaDefenderWith(Cfg(max, 60), storage, rec.Fn(), [] { return int64_t{1}; });
    Req r("203.0.113.8");
    EXPECT_FALSE(d->IsAttack(*r.view).value());
  }
  EXPECT_TRUE(rec.sent.empty());
  EXPECT_EQ(storage->Size(), 0u);
  // A frame of -10 at time 1 puts the threshold at 11, so even the time just added is too old and
  // nothing is counted.
  auto d = NewCaptchaDefenderWith(Cfg(3, -10), storage, rec.Fn(), [] { return int64_t{1}; });
  Req r("203.0.113.8");
  EXPECT_FALSE(d->IsAttack(*r.view).value());
}

TEST(CaptchaDefender, CleanupEvery256CountedRequests) {
  auto storage = std::make_shared<EventStorage>();
  Recorder rec;
  int64_t now = 100;
  auto d = NewCaptchaDefenderWith(Cfg(1000, 60), storage, rec.Fn(), [&] { return now; });
  for (int i = 0; i < 50; ++i) {
    Req r("10.0.0." + std::to_string(i));
    ASSERT_TRUE(d->IsAttack(*r.view).value());
  }
  // The 50 earlier requests plus 205 here make 255, one short of a cleanup. At 1000 the threshold
  // is 940, so the 50 addresses last seen at 100 go with the next request.
  now = 1000;
  Req live("192.0.2.1");
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(d->IsAttack(*live.view).value());
  EXPECT_EQ(storage->Size(), 51u);
  ASSERT_TRUE(d->IsAttack(*live.view).value());  // the 256th counted request
  EXPECT_EQ(storage->Size(), 1u);
  EXPECT_TRUE(storage->TimeEventList("192.0.2.1").second);
}

TEST(CaptchaDefender, AlertThroughAListener) {
  char tmpl[] = "/tmp/vigil-alert-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/alert.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  Config c = Cfg(1, 60);
  c.AgentSockPath = path;
  // Without a storage passed in, the defender must still remember the first request for the second
  // to count as 2.
  auto d = NewCaptchaDefenderWith(c, nullptr, nullptr, [] { return int64_t{2000}; });
  Req r("203.0.113.9");
  EXPECT_TRUE(d->IsAttack(*r.view).value());
  // The listen backlog completes the connection and holds the bytes, so one thread can send first
  // and accept afterwards.
  auto res = d->IsAttack(*r.view);
  ASSERT_TRUE(res) << res.error().text();
  const int peer = ::accept(fd, nullptr, nullptr);
  std::string got;
  char buf[512];
  // Reading ends when the sender closes its side, so `got` holds the whole message.
  for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(peer);
  ::close(fd);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, ComposeJsonAlert("203.0.113.9", 2, 600, 2000));
  EXPECT_TRUE(got.ends_with("\"timestamp\":2000}\n"));
}

}  // namespace
}  // namespace vigil::captcha_defender
