// End-to-end tests of ngx_http_portcullis_module (the access checker) inside a real nginx,
// against the scripted fake daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/nginx/harness.h"

namespace nginxtest {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory, upstream, fake daemon and nginx process, so request counts,
// hit counts and logs start fresh. Tests script the daemon through daemon_, send requests to
// port_, then compare the client's response with what the upstream and the daemon saw.
class PortcullisTest : public ::testing::Test {
 protected:
  // The daemon comes first because its socket path is written into the nginx configuration.
  // GTEST_SKIP returns from here before daemon_ and nginx_ are set, and the test body is then not
  // run.
  void SetUp() override {
    if (!std::filesystem::exists(PortcullisModulePath()))
      GTEST_SKIP() << "access checker not built: " << PortcullisModulePath();
    daemon_ = std::make_unique<FakeDaemon>(dir_.path() + "/waf.sock");
    // The port is chosen before nginx starts, since the listen directive and the tests' requests
    // must use the same number.
    port_ = FreePort();
    const std::string up = "http://127.0.0.1:" + std::to_string(upstream_.port());
    // The '|' separators let a test match neighbouring fields in one search, such as "/w|none|0|".
    // The small sndbuf keeps a large page from leaving in one write, which the slow-client test
    // needs. /err/ and /moved/ give the two kinds of internal redirect: a 403 raised under /err/
    // moves to /denied/page, while /moved/ raises its own 404 and takes over the status of
    // /elsewhere/.
    std::string http = "portcullis unix:" + daemon_->socket_path() +
                       ";\n"
                       "log_format pc '$uri|$access_check_verdict|$access_check_captcha|"
                       "$access_check_userip|$access_check_enabled';\n"
                       "server {\n"
                       "  listen 127.0.0.1:" +
                       std::to_string(port_) +
                       " sndbuf=4096;\n"
                       "  server_name test.local;\n"
                       "  access_log " +
                       dir_.path() +
                       "/logs/vars.log pc;\n"
                       "  large_client_header_buffers 4 64k;\n"
                       "  location / { proxy_pass " +
                       up +
                       "; }\n"
                       "  location /err/ { error_page 403 /denied/page; proxy_pass " +
                       up +
                       "; }\n"
                       "  location /denied/ { proxy_pass " +
                       up +
                       "; }\n"
                       "  location /moved/ { error_page 404 = /elsewhere/; return 404; }\n"
                       "  location /elsewhere/ { proxy_pass " +
                       up +
                       "; }\n"
                       "}\n";
    nginx_ = std::make_unique<Nginx>(dir_, http, "", PortcullisModulePath());
    ASSERT_TRUE(nginx_->Started()) << nginx_->StartError();
  }

  // Polls for about one second at most, 100 rounds of 10 ms, and returns an empty string if
  // nothing was logged. It waits only while the log is empty: once it holds a line it is returned
  // as it stands, so a test that has already logged requests must itself allow time for the newest
  // line.
  std::string VarsLog() {
    std::string log;
    // Access-log lines are written after the response; wait for the last one.
    for (int i = 0; i < 100 && log.empty(); i++) {
      log = ReadFile(dir_.path() + "/logs/vars.log");
      if (log.empty()) std::this_thread::sleep_for(10ms);
    }
    return log;
  }

  // Members are destroyed in reverse order, so nginx_ goes before the daemon and the upstream it
  // talks to, and the directory holding the socket and logs goes last.
  TempDir dir_;
  Upstream upstream_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<Nginx> nginx_;
  int port_ = 0;
};

TEST_F(PortcullisTest, AsksForAVerdictOnly) {
  auto res = Http(port_, "GET", "/static/app.js?a=1", "", {{"User-Agent", "probe"}});
  ASSERT_EQ(res.status, 200);
  auto reqs = daemon_->Requests();
  // Fatal on a mismatch, because reqs[0] below would be out of range on an empty list.
  ASSERT_EQ(reqs.size(), 1u);  // every request, static files included
  const auto& r = reqs[0];
  EXPECT_TRUE(r.has_verdict_only);
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.server_name, "test.local");  // $host
  EXPECT_EQ(r.method, "GET");
  // The unparsed form keeps the query string, while uri below ends before the '?'.
  EXPECT_EQ(r.unparsed_uri, "/static/app.js?a=1");
  EXPECT_EQ(r.uri, "/static/app.js");
  EXPECT_EQ(r.http_version, "HTTP/1.1");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.client_address, "127.0.0.1");
  EXPECT_EQ(r.real_ip, "127.0.0.1");
  EXPECT_EQ(r.server_address, "127.0.0.1");
  EXPECT_EQ(r.server_port, port_);
  // The client's port is picked by the system, so only its presence can be checked.
  EXPECT_GT(r.client_port, 0);
  // The daemon is asked about the request line, addresses and headers; the fields for a body, a
  // file and a location must arrive empty.
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.body_file.empty());
  EXPECT_TRUE(r.filename.empty());
  EXPECT_TRUE(r.location_name.empty());
  EXPECT_EQ(r.request_host, "test.local");
  // The client's headers as sent, nothing added.
  ASSERT_EQ(r.headers.size(), 3u);
  // The three headers are Host, Connection and the User-Agent passed above.
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Host", "test.local")));
  EXPECT_EQ(CountKey(r.headers, "User-Agent"), 1u);
}

// Each row pairs a daemon reply with the status the client must see, whether the upstream may be
// reached, and the verdict variable.
TEST_F(PortcullisTest, AppliesTheActionTable) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    bool reaches_upstream;
    const char* verdict;  // $access_check_verdict
  };
  Reply redirect = Answer(kRedirect, 301);  // status and cookie are not used
  redirect.data = "https://example.test/next";
  redirect.splash_cookie = "c=1";
  Reply splash_pass = Answer(kSplashPass, 0);
  splash_pass.data = "/back";
  splash_pass.splash_cookie = "qxsplashchk=ok; Path=/";
  // Only the cookie differs from the row before, so the change from 302 to a plain pass with 200
  // can come from nothing else.
  Reply splash_pass_no_cookie = splash_pass;
  splash_pass_no_cookie.splash_cookie.clear();
  Reply page = Answer(kGraylist, 0);
  page.data = "<html>captcha</html>";
  Reply page403 = Answer(kSplash, 403);
  page403.data = "<html>splash</html>";
  // The reply's own status counts for pages alone: 403 is kept for the splash page and 0 becomes
  // 200. Elsewhere the action decides, so deny with 451 still gives 403 and redirect with 301
  // gives 307. An action the module does not know, here 7, lets the request through.
  Case cases[] = {
      {"allow", Answer(kAllow), 200, true, "none"},
      {"white", Answer(kWhite), 200, true, "none"},
      {"deny", Answer(kDeny, 451), 403, false, "blacklisted"},
      {"drop", Answer(kDrop), 403, false, "blacklisted"},
      {"black deny", Answer(kBlackDeny), 403, false, "blacklisted"},
      {"deny local", Answer(kDenyLocal), 403, false, "blacklisted"},
      {"country", Answer(kCountryBlackDeny), 403, false, "blacklisted_country"},
      {"not found", Answer(kNotFound), 404, false, "none"},
      {"unsupported", Answer(kUnsupported), 415, false, "graylisted_blocked"},
      {"bad request", Answer(kBadReq), 400, false, "none"},
      {"redirect", redirect, 307, false, "none"},
      {"splash pass", splash_pass, 302, false, "none"},
      {"splash pass without cookie", splash_pass_no_cookie, 200, true, "none"},
      {"page", page, 200, false, "graylist_captcha"},
      {"page 403", page403, 403, false, "splashscreen"},
      {"unknown action", Answer(7), 200, true, "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    // Hits() runs on across the whole test, so each row compares the difference.
    size_t hits = upstream_.Hits();
    // A separate URI per row ties a log line to its row. The '|' added in the search below keeps
    // "/t1|" from matching the line of "/t10".
    const std::string uri = "/t" + std::to_string(n++);
    auto res = Http(port_, "GET", uri);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(upstream_.Hits() - hits, c.reaches_upstream ? 1u : 0u);
    // The redirect row carries the cookie "c=1" yet must send none. Splash pass sends its cookie
    // together with Location, and without a cookie it sends neither, which is the row with status
    // 200.
    if (c.reply.action == kRedirect || c.reply.action == kSplashPass) {
      EXPECT_EQ(res.Header("Location"), c.status == 200 ? "" : c.reply.data);
      EXPECT_EQ(res.Count("Set-Cookie"), c.reply.action == kSplashPass && c.status != 200);
    }
    if (c.reply.action == kGraylist || c.reply.action == kSplash) {
      EXPECT_EQ(res.body, c.reply.data);
    }
    // The verdict variable, one access-log line per request.
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(VarsLog().find(uri + "|" + c.verdict + "|"), std::string::npos) << VarsLog();
  }
  // The captcha variable reads 1 for the GRAYLIST page only.
  std::string vars = VarsLog();
  // The fields after the verdict are captcha, user address and enabled, in the order of the log
  // format.
  EXPECT_NE(vars.find("|graylist_captcha|1|127.0.0.1|1"), std::string::npos) << vars;
  EXPECT_NE(vars.find("|splashscreen|0|127.0.0.1|1"), std::string::npos) << vars;
}

TEST_F(PortcullisTest, ReplyHeadersAndCookies) {
  Reply white = Answer(kWhite);
  // A CR/LF inside a value would start a new header line in the response. The whole header must be
  // dropped and logged, while its good neighbour still goes out.
  white.headers = {{"X-Vigil", "white"}, {"X-Bad", "a\r\nb"}};
  white.splash_cookie = "wl=1; Path=/";
  white.ip = "203.0.113.9";
  daemon_->SetScript([&](const RequestRecord&) { return white; });
  auto res = Http(port_, "GET", "/w");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("X-Vigil"), "white");
  EXPECT_EQ(res.Count("X-Bad"), 0u);
  EXPECT_EQ(res.Count("Set-Cookie"), 1u);
  EXPECT_NE(nginx_->ErrorLog().find("http_portcullis: dropping header 'X-Bad' with CR/LF in value"),
            std::string::npos);
  EXPECT_NE(VarsLog().find("/w|none|0|203.0.113.9|1"), std::string::npos) << VarsLog();

  // ALLOW adds the cookie but none of the reply's headers.
  Reply allow = white;
  // Everything but the action stays as in the white reply, so the missing X-Vigil below is due to
  // ALLOW alone.
  allow.action = kAllow;
  daemon_->SetScript([&](const RequestRecord&) { return allow; });
  res = Http(port_, "GET", "/a");
  EXPECT_EQ(res.Count("X-Vigil"), 0u);
  EXPECT_EQ(res.Header("Set-Cookie"), "wl=1; Path=/");

  // A blocking answer carries the reply's headers on nginx's error page.
  Reply deny = Answer(kDeny);
  deny.headers = {{"X-Vigil", "denied"}};
  daemon_->SetScript([&](const RequestRecord&) { return deny; });
  res = Http(port_, "GET", "/d");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.Header("X-Vigil"), "denied");
}

TEST_F(PortcullisTest, VerdictHoldsAfterAnInternalRedirect) {
  // Denied, then redirected to the error page's location: denied there too, and the daemon is
  // asked once.
  daemon_->SetScript([](const RequestRecord&) { return Answer(kBlackDeny); });
  size_t hits = upstream_.Hits();
  auto res = Http(port_, "GET", "/err/x");
  // The 403 sends nginx to /denied/page, whose location proxies to the upstream. Without the
  // remembered verdict the blocked client would get the upstream's answer there.
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(upstream_.Hits(), hits);  // the error page's upstream was never reached
  EXPECT_EQ(daemon_->RequestCount(), 1u);

  // Passed with a cookie, then redirected internally: the cookie goes out once.
  Reply allow = Answer(kAllow);
  allow.splash_cookie = "wl=1";
  daemon_->SetScript([&](const RequestRecord&) { return allow; });
  res = Http(port_, "GET", "/moved/x");
  EXPECT_EQ(res.status, 200);
  // The body names the URI the upstream saw, which shows that the redirect took place and that the
  // 200 is the upstream's.
  EXPECT_EQ(res.body, "upstream GET /elsewhere/ body=0\n");
  EXPECT_EQ(res.Count("Set-Cookie"), 1u);
  // The count includes the denied request above: one question for each client request, none for
  // the redirects.
  EXPECT_EQ(daemon_->RequestCount(), 2u);
  EXPECT_NE(nginx_->ErrorLog().find("http_portcullis: handler is done. Is internal: 1"),
            std::string::npos);
}

// Since daemon failures let requests pass, a 200 here would mean the long header list had
// prevented the check; the 403 shows that the verdict was applied.
TEST_F(PortcullisTest, MoreThanAHundredHeadersAreStillChecked) {
  daemon_->SetScript([](const RequestRecord&) { return Answer(kDeny); });
  Headers many;
  for (int i = 0; i < 150; i++) many.emplace_back("X-H" + std::to_string(i), "v");
  auto res = Http(port_, "GET", "/many", "", many);
  EXPECT_EQ(res.status, 403);
  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.size(), 152u);  // Host, Connection and the 150
}

// Whatever goes wrong in the exchange, the client must get the upstream's 200 within the time
// limit.
TEST_F(PortcullisTest, DaemonFailuresLetRequestsPass) {
  Reply hang;
  hang.kind = Reply::Kind::kHang;
  // The reply is a denial, so a module that waited for all of it would answer 403; the expected
  // 200 shows that it gave up first.
  Reply trickle = Answer(kDeny);
  trickle.kind = Reply::Kind::kTrickle;
  trickle.data = std::string(20, 'x');
  Reply garbage;
  garbage.kind = Reply::Kind::kRaw;
  // The length is passed explicitly because the text starts with NUL bytes. The first four
  // announce a body of 4 bytes, and "junk" fills exactly that, so the frame is complete and only
  // the unpacking fails.
  garbage.raw = std::string("\0\0\0\4junk", 8);
  Reply huge;
  huge.kind = Reply::Kind::kRaw;
  // Read as a big-endian number, the header is 0x00100001, one more than 1 MiB. No body follows,
  // so the size must be refused from the header alone.
  huge.raw = std::string("\x00\x10\x00\x01", 4);  // 1048577 bytes announced
  Reply closes;
  closes.kind = Reply::Kind::kClose;
  struct Case {
    const char* name;
    Reply reply;
    // Null where no particular log line is checked for the case.
    const char* line;
  } cases[] = {
      {"garbage", garbage, "http_portcullis: vigild resp unpacking failed"},
      {"too large", huge, "http_portcullis: vigild response too large: 1048577"},
      {"closed", closes, "http_portcullis: vigild read failed: EOF"},
      {"silent", hang, nullptr},
      // A daemon trickling its reply is cut at the exchange's 2 s deadline too.
      {"trickle", trickle, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    size_t hits = upstream_.Hits();
    auto start = std::chrono::steady_clock::now();
    auto res = Http(port_, "GET", "/f");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(upstream_.Hits() - hits, 1u);
    // One 2 s deadline for the whole exchange, however the daemon is late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    if (c.line != nullptr) {
      EXPECT_TRUE(nginx_->WaitErrorLog(c.line, 1s));
    }
  }
  EXPECT_NE(nginx_->ErrorLog().find("http_portcullis: skipping check due to last failure"),
            std::string::npos);
}

TEST_F(PortcullisTest, UnreachableDaemonLeavesTwoLines) {
  // nginx is already running with this socket path, so the failure happens at request time and not
  // at startup.
  daemon_.reset();  // removes the socket file
  size_t hits = upstream_.Hits();
  auto res = Http(port_, "GET", "/u");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.Hits() - hits, 1u);
  std::string log = nginx_->ErrorLog();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    // Counts occurrences in the snapshot of the error log taken above, moving on one character
    // after each match.
    for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("http_portcullis: Unable to connect to access checker."), 1u) << log;
  EXPECT_EQ(count("http_portcullis: skipping check due to last failure"), 1u) << log;
  EXPECT_EQ(count("connect() to"), 0u) << log;  // nginx's own line is held back
  // With no reply to supply an address, the variable falls back to the client's own, and the check
  // still reads as enabled.
  EXPECT_NE(VarsLog().find("/u|none|0|127.0.0.1|1"), std::string::npos) << VarsLog();
}

TEST_F(PortcullisTest, PageToSlowClientIsWrittenOnce) {
  Reply page = Answer(kSplash);
  // 12,000 pieces of 5 bytes make 60,000 bytes, far more than the 4096-byte send buffer. The
  // running digit makes neighbouring pieces differ, so a wrongly joined resend can show up in the
  // comparison.
  for (int i = 0; i < 12000; i++) page.data += "line" + std::to_string(i % 10);
  daemon_->SetScript([&](const RequestRecord&) { return page; });
  auto res = HttpRaw(port_, "GET /p HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 8000, 300);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(page.data.size()));
  EXPECT_EQ(res.body.size(), page.data.size());
  // Compared as a boolean, so a mismatch does not print two 60,000-byte strings.
  EXPECT_TRUE(res.body == page.data);
  // Proves that the page really needed more than one write; without this the test could pass
  // without touching the resend path.
  EXPECT_NE(nginx_->ErrorLog().find("http_portcullis: resending splashscreen body"),
            std::string::npos);
}

TEST(PortcullisDirectiveTest, ConfigurationErrorsAndOff) {
  if (!std::filesystem::exists(PortcullisModulePath())) GTEST_SKIP() << "access checker not built";
  struct Case {
    std::string directives;
    int status;
    std::string message;
  } cases[] = {
      {"portcullis \"\";", 1, "invalid (empty) access checker parameter"},
      {"portcullis 127.0.0.1:99999;", 1, "invalid port in access checker \"127.0.0.1:99999\""},
      {"portcullis off;", 0, "test is successful"},
      // The connector's own directives are not this module's.
      {"portcullis_pass_uri /check;", 1, "unknown directive \"portcullis_pass_uri\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The directive stands at http level beside a minimal server block, and nginx only tests the
    // configuration: 1 for a rejected one, 0 for a good one.
    auto [status, out] = NginxConfigTest(
        dir, c.directives + "\nserver { listen 127.0.0.1:" + std::to_string(FreePort()) + "; }\n",
        PortcullisModulePath());
    EXPECT_EQ(status, c.status) << c.directives << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.directives << "\n" << out;
  }

  // Switched off: nothing is asked and the variable says so.
  TempDir dir;
  // A live daemon is configured and then switched off by the later directive, so a wrongly sent
  // question would be counted.
  FakeDaemon daemon(dir.path() + "/waf.sock");
  Upstream upstream;
  int port = FreePort();
  Nginx nginx(
      dir,
      "portcullis unix:" + daemon.socket_path() +
          ";\nportcullis off;\nlog_format en '$access_check_enabled|$access_check_verdict';\n"
          "server { listen 127.0.0.1:" +
          std::to_string(port) + "; access_log " + dir.path() +
          "/logs/en.log en; location / { proxy_pass http://127.0.0.1:" +
          std::to_string(upstream.port()) + "; } }\n",
      "", PortcullisModulePath());
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();
  EXPECT_EQ(Http(port, "GET", "/x").status, 200);
  // Gives the access log time to be written, and a stray question time to reach the daemon before
  // the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(daemon.RequestCount(), 0u);
  // Enabled reads 0, and the verdict variable has no value, which nginx logs as "-".
  EXPECT_EQ(ReadFile(dir.path() + "/logs/en.log"), "0|-\n");
}

}  // namespace
}  // namespace nginxtest
