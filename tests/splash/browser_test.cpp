// The challenge end to end: the demo nginx with the WAF connector in front of the real daemon,
// a client on the challenge list (a kernel ipset in a private network namespace), and Debian's
// headless Chromium running the page's script, earning the cookie and reaching the upstream.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/splash/splash.h"
#include "internal/uamclient/uamclient.h"
#include "tests/nginx/harness.h"
#include "tests/verdict/netns.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nginxtest::HttpRaw;
using nginxtest::HttpResponse;
using nginxtest::ReadFile;
using nginxtest::StopGroup;
using vigil::testing::Sh;

constexpr const char* kUa = "VigilChallengeTest/1.0 (X11; Linux x86_64)";
constexpr const char* kSet = "kvq.ipv4.test-splash";
constexpr const char* kGraySet = "kvq.ipv4.test-gray";
// The check path of the demo configuration (the daemon's default).
constexpr const char* kCheckPath = "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1";

// A Unix stream listener standing in for one of the security agent's sockets: it keeps what
// each connection wrote.
class AgentSocket {
 public:
  explicit AgentSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~AgentSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The bytes of the next connection, waiting at most `wait`.
  std::string Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

HttpResponse Get(int port, const std::string& target, const std::string& cookie = "",
                 const std::string& ua = kUa, const std::string& other_cookies = "") {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUser-Agent: " + ua + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + other_cookies + "qxsplashchk=" + cookie + "\r\n";
  return HttpRaw(port, req + "\r\n", 10000);
}

bool IsPage(const HttpResponse& r) {
  return r.status == 200 && r.body.find("kv-spinner") != std::string::npos &&
         r.body.find("qxidchk") != std::string::npos;
}

class ChallengeThroughNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    VIGIL_REQUIRE_NETNS();
    if (!fs::exists(VIGIL_NGINX_MODULE_FILE)) GTEST_SKIP() << "the nginx module is not built";
    if (!Sh("ip link set lo up")) GTEST_SKIP() << "cannot bring up loopback in the namespace";
    if (!Sh(fmt::format("ipset -exist create {} hash:ip && ipset -exist add {} 127.0.0.1", kSet,
                        kSet))) {
      GTEST_SKIP() << "the ipset tool cannot create the challenge list in the namespace";
    }
    if (!Sh(fmt::format("ipset -exist create {} hash:ip", kGraySet))) {
      GTEST_SKIP() << "the ipset tool cannot create the gray list in the namespace";
    }
    char tmpl[] = "/tmp/vigil-challenge-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::permissions(dir_, fs::perms::all);  // nginx workers run unprivileged
  }

  // Starts the daemon on the demo configuration (clients in the splash list get the page; in
  // captcha mode the gray list and the flood detector are configured too) and the demo nginx.
  void Start(bool captcha) {
    const std::string src = VIGIL_SOURCE_ROOT;
    ASSERT_EQ(std::system(fmt::format("VIGIL_DEMO_SPLASH_IPSET={} {}/scripts/demo-config {}/demo "
                                      ">/dev/null",
                                      kSet, src, dir_)
                              .c_str()),
              0);
    for (const char* d : {"/demo", "/demo/run"}) fs::permissions(dir_ + d, fs::perms::all);
    if (captcha) {
      ASSERT_TRUE(
          Sh(fmt::format("ipset flush {} && ipset -exist add {} 127.0.0.1", kSet, kGraySet)));
      std::ofstream(dir_ + "/demo/vigild.conf", std::ios::app)
          << "graylist_ipset = " << kGraySet << "\n";
      std::ofstream(dir_ + "/demo/agent/challenge.config", std::ios::app)
          << "CAPTCHA_DOS:\n  max_count: 1\n  time_frame: 60\n  timeout: 300\n";
      alerts_ = std::make_unique<AgentSocket>(dir_ + "/demo/agent/generic_sensor.sock");
      events_ = std::make_unique<AgentSocket>(dir_ + "/demo/agent/protobuf.sock");
      ASSERT_TRUE(alerts_->ok() && events_->ok());
    }
    nginxtest::DemoStack stack;
    std::string why;
    const bool up = nginxtest::StartDemoStack(dir_, VIGIL_DAEMON_BINARY, src,
                                              VIGIL_NGINX_MODULE_FILE, {}, stack, why);
    daemon_ = stack.daemon;
    nginx_ = stack.nginx;
    port_ = stack.port;
    ASSERT_TRUE(up) << why;
  }

  // Runs headless Chromium on the URL; false (with the reason) when it cannot start.
  bool Browse(const std::string& target, std::string& dom, std::string& why) {
    const std::string cmd = fmt::format(
        "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
        "--no-first-run --user-data-dir={}/chromium --user-agent='{}' --virtual-time-budget=15000 "
        "--log-net-log={}/netlog.json --net-log-capture-mode=IncludeSensitive --dump-dom "
        "'http://127.0.0.1:{}{}' >{}/dom.html 2>{}/chromium.err",
        dir_, kUa, dir_, port_, target, dir_, dir_);
    const int rc = std::system(cmd.c_str());
    dom = ReadFile(dir_ + "/dom.html");
    if (rc != 0 && dom.empty()) {
      why = fmt::format("headless Chromium could not start (exit {}): {}", rc,
                        ReadFile(dir_ + "/chromium.err").substr(0, 2000));
      return false;
    }
    return true;
  }

  void TearDown() override {
    StopGroup(nginx_);
    StopGroup(daemon_);
    alerts_.reset();
    events_.reset();
    Sh(fmt::format("ipset destroy {}; ipset destroy {}", kSet, kGraySet));
    if (!dir_.empty() && !std::getenv("KEEP")) fs::remove_all(dir_);
  }

  std::string Log() { return ReadFile(dir_ + "/daemon.out"); }

  std::string dir_;
  pid_t daemon_ = -1, nginx_ = -1;
  std::unique_ptr<AgentSocket> alerts_, events_;
  int port_ = 0;
};

TEST_F(ChallengeThroughNginx, BrowserSolvesThePageAndKeepsTheCookie) {
  Start(false);
  // Without the cookie a client gets the page, again and again.
  for (int i = 0; i < 2; ++i) {
    const auto r = Get(port_, "/index.php?id=5");
    ASSERT_TRUE(IsPage(r)) << r.raw << Log();
    EXPECT_EQ(r.Header("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_EQ(r.Header("Cache-Control"), "private, no-cache, no-store, must-revalidate, max-age=0");
  }

  std::string page, why;
  if (!Browse("/index.php?id=5", page, why)) GTEST_SKIP() << why;
  // The browser ended on the upstream's answer to the page it first asked for.
  EXPECT_NE(page.find("hello from the upstream: GET /index.php?id=5"), std::string::npos)
      << page << "\n---\n"
      << Log();

  // The cookie as the browser received it with the check request's redirect.
  const std::string log = ReadFile(dir_ + "/netlog.json");
  std::string mac, expiry_text, attributes;
  const re2::RE2 set_cookie(
      R"re(qxsplashchk=([0-9a-f]{40})\.([0-9]+)\.1((?:; [A-Za-z-]+(?:=[^;"\\]*)?)*))re");
  ASSERT_TRUE(re2::RE2::PartialMatch(log, set_cookie, &mac, &expiry_text, &attributes))
      << "no challenge cookie in the net log";
  const std::string value = mac + "." + expiry_text + ".1";
  EXPECT_EQ(attributes, "; Path=/; Domain=127.0.0.1; Max-Age=3600; HttpOnly; SameSite=Lax");
  const int64_t expiry = std::stoll(expiry_text);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_GT(expiry, now + 3500);
  EXPECT_LE(expiry, now + 3600);

  // The earned cookie lets the same client through; a tampered one, or another browser, does not.
  auto r = Get(port_, "/index.php?id=6", value);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("hello from the upstream: GET /index.php?id=6"), std::string::npos)
      << r.raw;
  std::string tampered = value;
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(IsPage(Get(port_, "/index.php?id=7", tampered)));
  EXPECT_TRUE(IsPage(Get(port_, "/index.php?id=8", value.substr(0, value.size() - 1) + "0")));
  EXPECT_TRUE(IsPage(Get(port_, "/index.php?id=9", value, "OtherBrowser/2.0")));
  EXPECT_TRUE(IsPage(Get(port_, "/index.php?id=10")));
  EXPECT_NE(Log().find("splash screen is passed"), std::string::npos);
}

// A hostile client on no list. The check path of any site hands it an untrusted cookie (the
// fronting proxy's pass for clients that need no challenge), but only a solved challenge clears
// attack mode: with that cookie, as with a forged, expired or kind-flipped one, one of another
// browser or a giant Cookie header, the covered path still gets the challenge page.
TEST_F(ChallengeThroughNginx, AttackModeIsClearedOnlyByASolvedChallenge) {
  Start(false);
  ASSERT_TRUE(Sh(fmt::format("ipset flush {}", kSet)));
  const vigil::uamclient::Client api(dir_ + "/demo/root/var/run/wardenagent/uam.sock");
  ASSERT_TRUE(api.SetSettings(true));
  auto rule = api.CreateRule(
      R"({"domain":"127.0.0.1","cookie_ttl":"15m","paths":{"mode":"include","matchers":[{"value":"/index.php","condition":"prefix"}]}})");
  ASSERT_TRUE(rule) << rule.error().text();
  ASSERT_TRUE(IsPage(Get(port_, "/index.php?id=1"))) << Log();
  // Elsewhere the client is let through.
  auto r = Get(port_, "/other.php");
  EXPECT_FALSE(IsPage(r)) << r.raw;

  r = Get(port_, std::string(kCheckPath) + "/");
  ASSERT_EQ(r.status, 302) << r.raw << Log();
  std::string untrusted;
  ASSERT_TRUE(re2::RE2::PartialMatch(r.Header("Set-Cookie"),
                                     R"(qxsplashchk=([0-9a-f]{40}\.[0-9]+\.0);)", &untrusted))
      << r.raw;
  const std::string hash = untrusted.substr(0, 40);
  const std::string expiry = untrusted.substr(41, untrusted.size() - 43);

  // The cookie a solved challenge earns, made here with the demo's trusted key.
  std::string trusted_key;
  ASSERT_TRUE(re2::RE2::PartialMatch(ReadFile(dir_ + "/demo/etc/qxcheckdata.conf"),
                                     R"(qxcheck_trusted_key ([A-Za-z0-9]+);)", &trusted_key));
  auto solved = [&](const std::string& ip, const std::string& ua, int64_t expires) {
    const std::string e = std::to_string(expires);
    return vigil::splash::CreateHash(ip, ua, trusted_key, e) + "." + e + ".1";
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string good = solved("127.0.0.1", kUa, now + 600);
  std::string forged = good;
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  const struct {
    const char* name;
    std::string cookie, ua, other;
    bool passes;
  } probes[] = {
      {"solved challenge", good, kUa, "", true},
      {"untrusted", untrusted, kUa, "", false},
      {"kind flipped", hash + "." + expiry + ".1", kUa, "", false},
      {"forged", forged, kUa, "", false},
      {"expired", solved("127.0.0.1", kUa, now - 5), kUa, "", false},
      {"another IP", solved("127.0.0.2", kUa, now + 600), kUa, "", false},
      {"another browser", good, "OtherBrowser/2.0", "", false},
      {"giant Cookie header", forged, kUa, "junk=" + std::string(3000, 'x') + "; ", false},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    r = Get(port_, "/index.php?id=2", p.cookie, p.ua, p.other);
    EXPECT_EQ(IsPage(r), !p.passes) << r.raw.substr(0, 600);
    EXPECT_EQ(r.body.find("hello from the upstream") != std::string::npos, p.passes);
  }
}

TEST_F(ChallengeThroughNginx, CaptchaFloodAlertAndOutcomeReachTheAgent) {
  Start(true);
  // The captcha page; the second one within the minute exceeds max_count 1 and alerts.
  ASSERT_TRUE(IsPage(Get(port_, "/index.php?id=1"))) << Log();
  EXPECT_EQ(alerts_->Next(200ms), "");
  ASSERT_TRUE(IsPage(Get(port_, "/index.php?id=2")));
  const std::string alert = alerts_->Next(5000ms);
  EXPECT_TRUE(
      alert.starts_with("{\"method\":\"CAPTCHA_DOS_ALERT\",\"attackers_ip\":\"127.0.0.1\","
                        "\"message\":\"Blacklisted for CAPTCHA_DOS_ALERT after 2 captcha "
                        "requests\",\"retries\":2,\"ttl\":300,"))
      << alert;
  EXPECT_TRUE(alert.ends_with("}\n")) << alert;

  std::string page, why;
  if (!Browse("/index.php?id=3", page, why)) GTEST_SKIP() << why;
  EXPECT_NE(page.find("hello from the upstream: GET /index.php?id=3"), std::string::npos)
      << page << "\n---\n"
      << Log();
  // The passed captcha reaches the agent's event socket as one SendInfo frame.
  const std::string frame = events_->Next(5000ms);
  ASSERT_EQ(frame.size(), 25u) << Log();
  EXPECT_EQ(frame.substr(0, 15), std::string("\x00\x17\x08\x01\x12\x09"
                                             "127.0.0.1",
                                             15));
  EXPECT_EQ(frame.substr(21), std::string("\x2a\x02\x20\x02", 4));
}

}  // namespace
