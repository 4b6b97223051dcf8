// End-to-end tests of mod_portcullis (the Apache access checker) inside a real Apache, against
// the scripted fake daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/apache/apache_harness.h"

namespace apachetest {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory, upstream, fake daemon and Apache. Members are destroyed in
// reverse order of declaration, so Apache goes first, while the daemon socket, the upstream and
// the directory it uses still exist.
class PortcullisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before anything is started, and googletest then does not run the test
    // body, so no test meets a null apache_.
    if (!std::filesystem::exists(CheckerPath()))
      GTEST_SKIP() << "access checker not built: " << CheckerPath();
    // The daemon has to exist before Start, which takes the default socket path from it.
    daemon_ = std::make_unique<FakeDaemon>(dir_.path() + "/waf.sock");
    const std::string docs = dir_.path() + "/htdocs";
    std::filesystem::create_directories(docs + "/dir");
    // The three files have different bodies, so a test can tell from the body alone which one
    // Apache served.
    WriteFile(docs + "/page.html", "static page");
    WriteFile(docs + "/denied.html", "denied page");
    WriteFile(docs + "/dir/index.html", "index page");
    Start({});
  }

  // Replaces the running Apache with one that has the given options. An empty socket means the
  // fake daemon's, so a test sets one only to point the module elsewhere. A failed ASSERT leaves
  // just this function, not the calling test.
  void Start(ApacheOptions options) {
    // The old server is torn down first because the new one is given the same directory.
    apache_.reset();
    options.module = CheckerPath();
    options.module_record = "portcullis_module";
    if (options.socket.empty()) options.socket = daemon_->socket_path();
    // Appended, so configuration passed by the caller stays in front. Only /app reaches the
    // upstream; other paths come from htdocs. The rewrite rule is per directory, so its pattern
    // sees the path without the leading slash, and its result is served through an internal
    // redirect.
    options.config += "ProxyPass /app http://127.0.0.1:" + std::to_string(upstream_.port()) +
                      "/app\n"
                      "ErrorDocument 403 /denied.html\n"
                      "DirectoryIndex index.html\n"
                      "LimitRequestFields 300\n"
                      "<Directory " +
                      dir_.path() +
                      "/htdocs>\n"
                      "  RewriteEngine On\n"
                      "  RewriteRule ^moved/(.*)$ /$1 [L]\n"
                      "</Directory>\n";
    apache_ = std::make_unique<Apache>(dir_, options);
    ASSERT_TRUE(apache_->Started()) << apache_->StartError();
    // Read again after each start, since the new server has its own port.
    port_ = apache_->port();
  }

  TempDir dir_;
  Upstream upstream_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<Apache> apache_;
  int port_ = 0;
};

TEST_F(PortcullisTest, AsksForAVerdictOnly) {
  // No script is set, so this relies on the fake daemon's default reply letting the request
  // through. The query is there to tell the two URI fields apart: unparsed_uri keeps "?a=1", uri
  // loses it.
  auto res = Http(port_, "GET", "/app/app.js?a=1", "", {{"User-Agent", "probe"}});
  ASSERT_EQ(res.status, 200);
  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 1u);  // every request, static-looking ones included
  const auto& r = reqs[0];
  EXPECT_TRUE(r.has_verdict_only);
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.server_name, "test.local");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.unparsed_uri, "/app/app.js?a=1");
  EXPECT_EQ(r.uri, "/app/app.js");
  EXPECT_EQ(r.http_version, "HTTP/1.1");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.client_address, "127.0.0.1");
  EXPECT_EQ(r.real_ip, "127.0.0.1");
  EXPECT_EQ(r.server_address, "127.0.0.1");
  EXPECT_EQ(r.server_port, port_);
  EXPECT_GT(r.client_port, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.body_file.empty());
  EXPECT_TRUE(r.filename.empty());
  EXPECT_TRUE(r.location_name.empty());
  EXPECT_EQ(r.request_host, "test.local");
  // The test passes one header and the client adds two of its own, Host among them, which makes
  // three.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Host", "test.local")));
  EXPECT_EQ(CountKey(r.headers, "User-Agent"), 1u);
}

// Sends one plain GET per row, with the daemon scripted to give the row's reply, and compares what
// the client gets. Rows near the end hold replies that cannot be applied: an unknown action, a
// missing target or page, or a line break in a value. For those the module logs a line and serves
// the page as if allowed.
TEST_F(PortcullisTest, AppliesTheActionTable) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    // An empty body or content_type means that the value is not compared, not that it must be
    // empty.
    std::string body;
    // Compared in every row, so "" here demands that no redirect target is sent.
    std::string location;
    std::string set_cookie;  // raw header line; "" when there must be none
    std::string content_type;
    std::string vigil;  // the X-Vigil reply header on the response
    const char* line;   // a line of the error log, or ""
  };
  // Edits a copy of the reply and returns it, so that a row can be written as one expression.
  auto with = [](Reply r, auto&& f) {
    f(r);
    return r;
  };
  // Adds one good header and one with a newline in its value. A row that expects "v" thus shows
  // that dropping the bad header leaves the good one in place.
  auto tagged = [&](int action, int32_t status = 0) {
    return with(Answer(action, status), [](Reply& r) {
      r.headers = {{"X-Vigil", "v"}, {"X-Bad", "a\nb"}};
    });
  };
  const std::string page = "<html>captcha</html>";
  const std::string target = "https://example.test/next";
  // The client's status is not simply the daemon's: a deny with 451 arrives as 403, and a redirect
  // with 301 arrives as 307.
  const Case cases[] = {
      {"allow adds no header", tagged(kAllow), 200, "static page", "", "", "text/html", "",
       "Passing the request untouched."},
      {"white", tagged(kWhite), 200, "static page", "", "", "text/html", "v",
       "Dropping vigild header 'X-Bad' with CR/LF in value."},
      {"remote proxy", tagged(11), 200, "static page", "", "", "text/html", "v", ""},
      {"white static", tagged(12), 200, "static page", "", "", "text/html", "v", ""},
      {"engine off", tagged(kEngineOff), 200, "static page", "", "", "text/html", "v", ""},
      {"deny 451", Answer(kDeny, 451), 403, "denied page", "", "", "text/html", "",
       "Denied by vigild."},
      {"drop", Answer(kDrop), 403, "denied page", "", "", "text/html", "", ""},
      {"black deny", Answer(kBlackDeny), 403, "denied page", "", "", "text/html", "", ""},
      {"deny local", Answer(kDenyLocal), 403, "denied page", "", "", "text/html", "", ""},
      {"country", Answer(kCountryBlackDeny), 403, "denied page", "", "", "text/html", "",
       "Blacklisted country deny."},
      {"not found", Answer(kNotFound), 404, "", "", "", "", "", "Splash challenge not found."},
      {"unsupported", Answer(kUnsupported), 415, "", "", "", "", "", "Wrong media type."},
      {"bad request", Answer(kBadReq), 400, "", "", "", "", "", "Bad splash challenge."},
      {"redirect without cookie", with(Answer(kRedirect, 301), [&](Reply& r) { r.data = target; }),
       307, "", target, "", "", "", ""},
      {"redirect with cookie",
       with(Answer(kRedirect),
            [&](Reply& r) {
              r.data = target;
              // This cookie comes as a whole header line. The name and colon are taken off and the
              // blank after them stays in the value, so the expected output has two blanks after
              // the colon.
              r.splash_cookie = "Set-Cookie: c=1";
            }),
       307, "", target, "Set-Cookie:  c=1\r\n", "", "", ""},
      {"splash pass, empty cookie", with(Answer(kSplashPass), [&](Reply& r) { r.data = target; }),
       302, "", target, "Set-Cookie: \r\n", "", "", "Setting cookie and redirecting."},
      {"splash pass",
       with(Answer(kSplashPass),
            [&](Reply& r) {
              r.data = target;
              // Without the header name in front the cookie is used as it is, so a single blank is
              // expected.
              r.splash_cookie = "qxsplashchk=ok; Path=/";
            }),
       302, "", target, "Set-Cookie: qxsplashchk=ok; Path=/\r\n", "", "", ""},
      {"graylist, status 0",
       with(Answer(kGraylist),
            [&](Reply& r) {
              r.data = page;
              // With status 0 this type is overridden: the page goes out with status 200 as
              // "text/html; charset=utf-8".
              r.headers = {{"Content-Type", "text/plain"}};
            }),
       200, page, "", "", "text/html; charset=utf-8", "", "Sending splash screen."},
      {"graylist, status 403",
       with(Answer(kGraylist, 403),
            [&](Reply& r) {
              r.data = page;
              // With an explicit status the daemon's type is kept. The body is the daemon's page
              // although the status is 403, so the configured error document does not replace it.
              r.headers = {{"Content-Type", "text/plain"}};
            }),
       403, page, "", "", "text/plain", "", ""},
      {"splash", with(Answer(kSplash), [&](Reply& r) { r.data = page; }), 200, page, "", "",
       "text/html; charset=utf-8", "", ""},
      {"unknown action", Answer(99), 200, "static page", "", "", "text/html", "",
       "Programming error, unhandled action 99."},
      {"redirect without target", Answer(kRedirect), 200, "static page", "", "", "text/html", "",
       "NULL redirect location."},
      {"redirect target with CR/LF",
       with(Answer(kRedirect), [](Reply& r) { r.data = "/a\r\nX-Evil: 1"; }), 200, "static page",
       "", "", "text/html", "", "CR/LF in redirect Location; refusing."},
      {"redirect cookie with CR/LF",
       with(Answer(kRedirect),
            [&](Reply& r) {
              r.data = target;
              // One bad cookie refuses the whole redirect: no Location is expected either, and the
              // static page is served.
              r.splash_cookie = "Set-Cookie: a=1\r\nX-Evil: 1";
            }),
       200, "static page", "", "", "text/html", "", "CR/LF in redirect Set-Cookie; refusing."},
      {"splash pass cookie with CR/LF",
       with(Answer(kSplashPass),
            [&](Reply& r) {
              r.data = target;
              // A lone LF is enough for the refusal; no CR is needed.
              r.splash_cookie = "Set-Cookie: a=1\nX-Evil: 1";
            }),
       200, "static page", "", "", "text/html", "",
       "CR/LF in splash redirect Location or Set-Cookie; refusing."},
      {"splash pass without target", Answer(kSplashPass), 200, "static page", "", "", "text/html",
       "", "NULL splash redirect."},
      {"page without data", Answer(kSplash), 200, "static page", "", "", "text/html", "",
       "NULL splash screen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    // The counter runs on over the rows, so each row compares with its value just before the
    // request.
    const size_t before = daemon_->RequestCount();
    auto res = Http(port_, "GET", "/page.html");
    EXPECT_EQ(res.status, c.status) << res.raw.substr(0, 400);
    EXPECT_EQ(daemon_->RequestCount(), before + 1);  // the error document is not asked for
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.Header("Location"), c.location);
    if (c.set_cookie.empty()) {
      EXPECT_EQ(res.Count("Set-Cookie"), 0u);
    } else {
      // Searched in the raw response, so the exact blanks are compared, and the line end in the
      // expected text makes sure nothing follows the value.
      EXPECT_NE(res.raw.find(c.set_cookie), std::string::npos) << res.raw.substr(0, 400);
    }
    if (!c.content_type.empty()) {
      // rfind with position 0 is a prefix test, so "text/html" also accepts a type with a charset
      // after it.
      EXPECT_EQ(res.Header("Content-Type").rfind(c.content_type, 0), 0u)
          << res.Header("Content-Type");
    }
    EXPECT_EQ(res.Header("X-Vigil"), c.vigil);
    // The rows with line breaks try to add this header; it must not appear in any row.
    EXPECT_EQ(res.Count("X-Evil"), 0u);
    if (*c.line) {
      EXPECT_TRUE(apache_->WaitErrorLog(c.line)) << c.line;
    }
  }
}

// The verdict holds for the requests Apache makes of the checked one: an ErrorDocument or a
// rewrite is served without asking again, with the verdict's headers; subrequests are never
// checked.
TEST_F(PortcullisTest, VerdictHoldsAcrossInternalRedirects) {
  Reply white = Answer(kWhite);
  white.headers = {{"X-Vigil", "kept"}};
  daemon_->SetScript([&](const RequestRecord&) { return white; });
  // Nothing exists under /moved. The rewrite turns this into /page.html, and a second question to
  // the daemon would raise the count to 2.
  auto res = Http(port_, "GET", "/moved/page.html");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "static page");
  EXPECT_EQ(res.Header("X-Vigil"), "kept");
  EXPECT_EQ(daemon_->RequestCount(), 1u);

  res = Http(port_, "GET", "/dir/");  // mod_dir looks index.html up in a subrequest
  EXPECT_EQ(res.body, "index page");
  EXPECT_EQ(daemon_->RequestCount(), 2u);

  Reply deny = Answer(kBlackDeny);
  deny.headers = {{"X-Vigil", "denied"}};
  daemon_->SetScript([&](const RequestRecord&) { return deny; });
  // This path is proxied, so the zero upstream hits below show that the denial came before the
  // proxy was contacted.
  res = Http(port_, "GET", "/app/x");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "denied page");
  // Headers sent with a denial reach the client on the error document, not only on pages that are
  // let through.
  EXPECT_EQ(res.Header("X-Vigil"), "denied");
  EXPECT_EQ(daemon_->RequestCount(), 3u);
  EXPECT_EQ(upstream_.Hits(), 0u);
}

// More than Apache's default 100 request headers (allowed here by LimitRequestFields) are
// all sent.
TEST_F(PortcullisTest, ManyHeadersAreStillChecked) {
  Headers many;
  // 150 lies between Apache's default of 100 and the configured 300.
  for (int i = 0; i < 150; i++) many.emplace_back("X-H" + std::to_string(i), "v");
  // The reply is a denial so that a request passed without a check would show up as 200.
  daemon_->SetScript([](const RequestRecord&) { return Answer(kDeny); });
  auto res = Http(port_, "GET", "/page.html", "", many);
  EXPECT_EQ(res.status, 403);
  ASSERT_EQ(daemon_->RequestCount(), 1u);
  // The 150 headers from above plus the two the client adds.
  EXPECT_EQ(daemon_->Requests()[0].headers.size(), 152u);
}

TEST_F(PortcullisTest, UnreachableDaemonLetsTheRequestPass) {
  const std::string missing = dir_.path() + "/missing.sock";
  // Starts Apache again with a socket path at which nothing listens; the one from SetUp is gone
  // after this.
  Start({.socket = missing});
  auto res = Http(port_, "GET", "/page.html");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "static page");
  const std::string line = "Unable to connect to address '" + missing + "'.";
  EXPECT_TRUE(apache_->WaitErrorLog(line));
  // One line only: a failed connect is not tried again, unlike a failed exchange.
  EXPECT_EQ(apache_->CountErrorLog(line), 1u);
  EXPECT_EQ(apache_->CountErrorLog("Reconnecting"), 0u);
}

// A failed exchange is tried once more on a new connection; then the request goes on.
TEST_F(PortcullisTest, FailedExchangesAreRetriedOnceThenPass) {
  struct Case {
    const char* name;
    Reply reply;
    const char* line;
    // How often the daemon sees the request: 1 without a retry, 2 with one.
    size_t asked;
  };
  // The first four bytes of a reply are its length, high byte first: "\0\x20\0\0" is 0x200000, or
  // 2097152. The garbage row announces 3 bytes and delivers them, so the exchange itself succeeds
  // and is not repeated; in the other rows it fails and is. Explicit lengths keep the NUL bytes in
  // the strings.
  const Case cases[] = {
      {"garbage", RawReply(std::string("\0\0\0\x03\xff\xff\xff", 7)),
       "Failed to unpack vigild response.", 1},
      {"zero length", RawReply(std::string(4, '\0')), "Zero data length in response.", 2},
      {"too big", RawReply(std::string("\0\x20\0\0", 4)), "Response too big, 2097152 bytes.", 2},
      {"closed", CloseReply(), "Unable to recv data, unexpected error.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    const size_t before = daemon_->RequestCount();
    const size_t reconnects = apache_->CountErrorLog("Reconnecting to the server");
    auto res = Http(port_, "GET", "/page.html");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "static page");
    EXPECT_TRUE(apache_->WaitErrorLog(c.line));
    EXPECT_EQ(daemon_->RequestCount(), before + c.asked);
    // One reconnect for each question after the first: none when asked is 1, one when it is 2. The
    // wait above comes first, so that the log has caught up before it is counted.
    EXPECT_EQ(apache_->CountErrorLog("Reconnecting to the server, will try one more time."),
              reconnects + c.asked - 1);
  }
}

// A daemon that accepts and never answers, or trickles its answer, holds the worker for one
// 2-second deadline per request, however the waits and the retry are counted: then the request
// goes on.
TEST_F(PortcullisTest, SlowDaemonHoldsTheWorkerOneDeadline) {
  Reply hang;
  hang.kind = Reply::Kind::kHang;
  // A denial, so waiting for the complete answer would give 403; the expected 200 shows that the
  // module gave up on it.
  Reply trickle = Answer(kDeny);
  trickle.kind = Reply::Kind::kTrickle;
  // The padding makes the answer long enough to outlast the deadline at this pace.
  trickle.data = std::string(20, 'x');
  trickle.trickle_ms = 300;
  const struct {
    const char* name;
    Reply reply;
    const char* line;
  } cases[] = {
      {"silent", hang, "Waiting for response ready, all attempts failed."},
      {"trickle", trickle, "Unable to recv data, all attempts failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    const size_t asked = daemon_->RequestCount();
    auto start = std::chrono::steady_clock::now();
    auto res = HttpRaw(
        port_, "GET /page.html HTTP/1.1\r\nHost: test.local\r\nConnection: close\r\n\r\n", 20000);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "static page");
    // The lower bound leaves 100 ms of slack under the 2-second deadline. The upper bound stays
    // below the 4 seconds that two deadlines in a row would take.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 3s);
    // Once the deadline is used up there is no second attempt, so the daemon is asked just once.
    EXPECT_EQ(daemon_->RequestCount(), asked + 1);
    EXPECT_TRUE(apache_->WaitErrorLog(c.line));
  }
  EXPECT_EQ(apache_->CountErrorLog("Reconnecting to the server"), 0u);
}

}  // namespace
}  // namespace apachetest
