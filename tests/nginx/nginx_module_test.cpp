// End-to-end tests of ngx_http_vigil_module inside a real nginx, against a scripted fake daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/nginx/harness.h"

namespace nginxtest {
namespace {

using namespace std::chrono_literals;

constexpr int kPadHeaders = 120;

// One nginx with the module in front of the upstream, the fake daemon on its socket.
class NginxModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ModulePath()))
      GTEST_SKIP() << "module not built: " << ModulePath();
    daemon_ = std::make_unique<FakeDaemon>(dir_.path() + "/waf.sock");
    Start("portcullis unix:" + daemon_->socket_path() + ";\n");
  }

  // Starts nginx with the given module directives and the shared server block.
  void Start(const std::string& directives, const std::string& main_extra = "") {
    port_ = FreePort();
    const std::string up = "http://127.0.0.1:" + std::to_string(upstream_.port());
    const int dead_port = FreePort();
    const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
    // Response headers that make a LogPhase frame larger than a Unix socket's send buffer.
    std::string pad;
    for (int i = 0; i < kPadHeaders; i++)
      pad += "add_header X-Pad-" + std::to_string(i) + " " + std::string(3000, 'p') + ";\n";
    std::string http = directives +
                       "log_format waf '$uri|$access_check_verdict|$access_check_captcha|"
                       "$access_check_userip|$access_check_enabled';\n"
                       "server {\n"
                       "  listen 127.0.0.1:" +
                       std::to_string(port_) +
                       " sndbuf=4096;\n"  // small, so that large pages are written in parts
                       "  server_name test.local;\n"
                       "  root " +
                       dir_.path() +
                       "/html;\n"
                       "  access_log " +
                       dir_.path() +
                       "/logs/vars.log waf;\n"
                       "  client_body_buffer_size 16k;\n"
                       "  location / { proxy_pass " +
                       up +
                       "; }\n"
                       "  location /static/ { }\n"
                       "  location /off/ { waf_enabled off; proxy_pass " +
                       up + "; location /off/nested/ { proxy_pass " + up +
                       "; } }\n"
                       "  location /fcgi/ { fastcgi_pass " +
                       dead +
                       "; }\n"
                       "  location /fcgivar/ { set $fc " +
                       dead +
                       "; fastcgi_pass $fc; }\n"
                       // A host name: the location holds no address of its own.
                       "  location /fcgihost/ { fastcgi_pass localhost:" +
                       std::to_string(dead_port) +
                       "; }\n"
                       // Inside the "if" the location's own handler is the parent's.
                       "  location ~ \\.fcif$ { if ($arg_x) { set $y 1; } fastcgi_pass " +
                       dead +
                       "; }\n"
                       "  location /fcgile/ { limit_except GET { allow all; } fastcgi_pass " +
                       dead +
                       "; }\n"
                       "  location /uwsgi/ { uwsgi_pass " +
                       dead +
                       "; }\n"
                       "  location /uwsgivar/ { set $uw " +
                       dead +
                       "; uwsgi_pass $uw; }\n"
                       "  location ~* \\.scgi$ { scgi_pass " +
                       dead +
                       "; }\n"
                       "  location /scgivar/ { set $sc " +
                       dead +
                       "; scgi_pass $sc; }\n"
                       "  location ~ \\.rx$ { proxy_pass " +
                       up +
                       "; }\n"
                       "  location ~* \\.rxi$ { proxy_pass " +
                       up +
                       "; }\n"
                       "  location /err/ { error_page 403 /err/denied.php; proxy_pass " +
                       up +
                       "; }\n"
                       "  location /pad/ { " +
                       pad + "proxy_pass " + up +
                       "; }\n"
                       "  location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; "
                       "gzip_vary on; keepalive_timeout 65 60; proxy_pass " +
                       up +
                       "; }\n"
                       "}\n";
    nginx_ = std::make_unique<Nginx>(dir_, http, main_extra);
    ASSERT_TRUE(nginx_->Started()) << nginx_->StartError();
  }

  std::string VarsLog() { return ReadFile(dir_.path() + "/logs/vars.log"); }

  TempDir dir_;
  Upstream upstream_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<Nginx> nginx_;
  int port_ = 0;
};

TEST_F(NginxModuleTest, SendsOnlyRequestsThatLookDynamic) {
  struct Case {
    const char* method;
    const char* target;
    bool sent;
  } cases[] = {
      {"GET", "/index.php", true},
      {"GET", "/INDEX.PHP", true},
      {"GET", "/index.php6", false},
      {"GET", "/run.action", true},
      {"GET", "/index.php/x.css", true},  // path info
      {"GET", "/INDEX.PHP/x", true},
      {"GET", "/x.phpfoo/y.css", false},
      {"GET", "/app.js?a=1&b=2&c=3&d=4", true},
      {"GET", "/app.js?a=1&b=2&c=3", false},
      {"GET", "/Login", true},  // prefixes in any case, as for Apache
      {"GET", "/login", true},
      {"GET", "/loginpage", true},
      {"GET", "/api", false},
      {"GET", "/api/users", true},
      {"GET", "/dir/", true},
      {"GET", "/files/...x", true},
      {"POST", "/plain.txt", true},
      {"DELETE", "/plain.txt", true},
      {"GET", "/plain.txt", false},
      {"GET", "/static/app.js", false},
      {"POST", "/static/app.js", false},
      {"GET", "/fcgi/readme.txt", true},
      {"GET", "/fcgivar/readme.txt", true},
      {"GET", "/off/x.php", false},
      {"GET", "/off/nested/x.php", false},
  };
  for (const auto& c : cases) {
    size_t before = daemon_->RequestCount();
    Http(port_, c.method, c.target, c.method == std::string("POST") ? "x=1" : "");
    EXPECT_EQ(daemon_->RequestCount() - before, c.sent ? 1u : 0u) << c.method << " " << c.target;
  }
  EXPECT_NE(nginx_->ErrorLog().find("WAF: Checking sendability, proxy handler, selected as "
                                    "dynamic request (by regex: (?i)^/(?:api/|login|admin|logout|"
                                    "session|auth|z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1)): "
                                    "/login"),
            std::string::npos);
}

TEST_F(NginxModuleTest, RequestPhaseCarriesTheRequest) {
  daemon_->SetScript([](const RequestRecord&) { return Answer(kAllow); });
  auto res = Http(port_, "GET", "/a/b.php?x=1&y=2", "", {{"User-Agent", "probe"}});
  ASSERT_EQ(res.status, 200);
  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.unparsed_uri, "/a/b.php?x=1&y=2");
  EXPECT_EQ(r.uri, "/a/b.php");
  EXPECT_EQ(r.http_version, "HTTP/1.1");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.server_name, "test.local");
  EXPECT_EQ(r.client_address, "127.0.0.1");
  EXPECT_EQ(r.real_ip, "127.0.0.1");
  EXPECT_EQ(r.server_address, "127.0.0.1");
  EXPECT_EQ(r.server_port, port_);
  EXPECT_GT(r.client_port, 0);
  EXPECT_EQ(r.filename, dir_.path() + "/html/a/b.php");
  EXPECT_EQ(r.location_name, "/");
  EXPECT_FALSE(r.location_is_re);
  EXPECT_FALSE(r.has_verdict_only);
  EXPECT_TRUE(r.has_request_host);
  EXPECT_EQ(r.request_host, "test.local");
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.body_file.empty());
  // The client's Host header, once and in its place: a second copy would double every score
  // the rules give a Host.
  EXPECT_EQ(CountKey(r.headers, "Host"), 1u);
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>("Host", "test.local")));
  EXPECT_TRUE(Has(r.headers, "User-Agent", "probe"));
  // First request on a fresh connection: serial * 65536 + reference count.
  uint64_t id = std::stoull(r.id);
  EXPECT_GE(id >> 16, 1u);
  EXPECT_GE(id & 0xffff, 1u);

  Http(port_, "POST", "/x.rx", "a=1");
  reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].location_is_re);
  EXPECT_EQ(reqs[1].location_name, "\\.rx$");

  // A location that nginx matches without regard to case says so to the daemon.
  Http(port_, "POST", "/X.RXI", "a=1");
  reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[2].location_is_re);
  EXPECT_EQ(reqs[2].location_name, "(?i)\\.rxi$");
}

// Whatever nginx hands to FastCGI, uwsgi or SCGI runs there, whatever its name: it goes out
// without a location, which makes the daemon judge it.
TEST_F(NginxModuleTest, ApplicationServerLocationsAreSentWithoutALocation) {
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/fcgi/readme.txt"}, {"GET", "/fcgivar/readme.txt"}, {"GET", "/fcgihost/style.css"},
      {"GET", "/a/b.fcif?x=1"},    {"POST", "/fcgile/up.txt"},     {"GET", "/uwsgi/app.js"},
      {"GET", "/uwsgivar/app.js"}, {"GET", "/x/y.SCGI"},           {"GET", "/scgivar/logo.png"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(target);
    const size_t before = daemon_->RequestCount();
    // No application server listens.
    EXPECT_EQ(Http(port_, method, target, method == std::string("POST") ? "a=1" : "").status, 502);
    const auto reqs = daemon_->Requests();
    EXPECT_EQ(reqs.size(), before + 1) << "not sent";
    if (reqs.size() != before + 1) continue;
    const auto& r = reqs.back();
    EXPECT_EQ(r.location_name, "");
    EXPECT_FALSE(r.location_is_re);
    const std::string path = std::string(target).substr(0, std::string(target).find('?'));
    EXPECT_EQ(r.filename, dir_.path() + "/html" + path);
  }
  // A pass to a variable is known by the handler that the module installs.
  EXPECT_NE(nginx_->ErrorLog().find("WAF: Checking sendability, scgi handler, selected as dynamic "
                                    "request: /scgivar/logo.png"),
            std::string::npos);
  // Without its "if" taken the location is the same; a file that nginx serves itself stays
  // unsent, even with a query that a proxied request is sent for.
  const size_t before = daemon_->RequestCount();
  Http(port_, "GET", "/static/app.js?a=1&b=2&c=3&d=4");
  Http(port_, "GET", "/a/b.fcif");
  ASSERT_EQ(daemon_->RequestCount(), before + 1);
  EXPECT_EQ(daemon_->Requests().back().uri, "/a/b.fcif");
  EXPECT_EQ(daemon_->Requests().back().location_name, "");
}

TEST_F(NginxModuleTest, Http10WithoutHostSendsLocalhost) {
  auto res = HttpRaw(port_, "GET /a.php HTTP/1.0\r\n\r\n");
  ASSERT_EQ(res.status, 200);
  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].http_version, "HTTP/1.0");
  // Without a Host from the client the daemon still sees one.
  EXPECT_EQ(CountKey(reqs[0].headers, "Host"), 1u);
  EXPECT_TRUE(Has(reqs[0].headers, "Host", "localhost"));
  EXPECT_FALSE(reqs[0].has_request_host);
}

TEST_F(NginxModuleTest, BodiesInlineAndSpilledToFile) {
  std::string small = "a=1&b=2";
  auto res = Http(port_, "POST", "/echo/form", small);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, small);

  std::string big;
  for (int i = 0; i < 40000; i++) big.push_back(static_cast<char>('a' + i % 26));
  res = Http(port_, "POST", "/echo/upload", big);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, big);  // the application still gets the whole body

  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, small);
  EXPECT_TRUE(reqs[0].body_file.empty());
  EXPECT_TRUE(reqs[1].body.empty());
  ASSERT_FALSE(reqs[1].body_file.empty());
  EXPECT_TRUE(reqs[1].body_file_existed);
  // Removed by the request's clean-up.
  ASSERT_TRUE(nginx_->WaitErrorLog("WAF: Removing temp file: " + reqs[1].body_file));
  EXPECT_FALSE(std::filesystem::exists(reqs[1].body_file));
}

// Regular files directly in dir.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file();
  return n;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(NginxModuleTest, AbortedUploadLeavesNoBodyFile) {
  // The client announces 100000 bytes, sends 41927 (more than the 16k body buffer, so nginx
  // spills them to a temporary file) and goes away before the body is complete.
  const std::string temp = dir_.path() + "/tmp/client_body";
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string part = "POST /up.php HTTP/1.1\r\nHost: test.local\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(41927, 'u');
  ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitFor([&] { return FilesIn(temp) == 1; })) << "no body file in " << temp;
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return FilesIn(temp) == 0; })) << "body file left in " << temp;
  EXPECT_EQ(daemon_->RequestCount(), 0u);  // an incomplete body is never sent
}

TEST_F(NginxModuleTest, TricklingDaemonIsCutAtTheDeadline) {
  // Without a bound on the whole exchange, one byte every 0.5 s would hold the request for
  // about 15 s; the 2 s deadline lets it pass unchecked instead.
  Reply trickle = Answer(kDeny, 451);
  trickle.kind = Reply::Kind::kTrickle;
  trickle.data = std::string(20, 'x');
  trickle.trickle_ms = 500;
  daemon_->SetScript([&](const RequestRecord&) { return trickle; });
  auto start = std::chrono::steady_clock::now();
  auto res = Http(port_, "GET", "/t.php");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.status, 200);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(nginx_->WaitErrorLog("Failed to receive WAF response: timeout"));
}

TEST_F(NginxModuleTest, AppliesVerdicts) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    bool reaches_upstream;
  };
  Reply redirect301 = Answer(kRedirect, 301);
  redirect301.data = "https://example.test/next";
  redirect301.splash_cookie = "qxsplashchk=abc; Path=/";
  Reply redirect305 = Answer(kRedirect, 305);
  redirect305.data = "/elsewhere";
  Reply splash_pass = Answer(kSplashPass, 0);
  splash_pass.data = "/back";
  Reply redirect_lf = Answer(kRedirect, 302);
  redirect_lf.data = "/a\nb";
  Reply no_target = Answer(kRedirect, 302);
  Reply splash_pass_no_target = Answer(kSplashPass, 0);
  Reply cookie_lf = Answer(kSplashPass, 0);
  cookie_lf.data = "/back";
  cookie_lf.splash_cookie = "c=1\r\nX-Evil: 1";
  Reply empty_page = Answer(kSplash, 0);
  Reply page = Answer(kGraylist, 0);
  page.data = "<html>captcha</html>";
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  Reply page403 = page;
  page403.status_code = 403;
  Case cases[] = {
      {"deny default", Answer(kDeny, 0), 403, false},
      {"deny 451", Answer(kDeny, 451), 451, false},
      {"drop", Answer(kDrop, 0), 403, false},
      {"black deny", Answer(kBlackDeny, 0), 403, false},
      {"deny 200 passes", Answer(kDeny, 200), 200, true},
      {"country", Answer(kCountryBlackDeny, 500), 403, false},
      {"not found", Answer(kNotFound, 0), 404, false},
      {"unsupported", Answer(kUnsupported, 0), 415, false},
      {"bad request", Answer(kBadReq, 0), 400, false},
      // Replies the module cannot apply let the request pass (fail open, never a 5xx).
      {"unknown action", Answer(7, 0), 200, true},
      {"redirect with LF", redirect_lf, 200, true},
      {"redirect without target", no_target, 200, true},
      {"splash pass without target", splash_pass_no_target, 200, true},
      {"redirect cookie with CR/LF", cookie_lf, 200, true},
      {"page without data", empty_page, 200, true},
      {"redirect 301", redirect301, 301, false},
      {"redirect 305", redirect305, 307, false},
      {"splash pass", splash_pass, 302, false},
      {"page", page, 200, false},
      {"page 403", page403, 403, false},
      {"engine off", Answer(kEngineOff, 0), 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    size_t hits = upstream_.Hits();
    auto res = Http(port_, "GET", "/v.php");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(upstream_.Hits() - hits, c.reaches_upstream ? 1u : 0u);
  }

  daemon_->SetScript([&](const RequestRecord&) { return redirect301; });
  auto res = Http(port_, "GET", "/v.php");
  EXPECT_EQ(res.Header("Location"), "https://example.test/next");
  EXPECT_EQ(res.Header("Set-Cookie"), "qxsplashchk=abc; Path=/");
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(res.body.empty());

  daemon_->SetScript([&](const RequestRecord&) { return page; });
  res = Http(port_, "GET", "/v.php");
  EXPECT_EQ(res.body, page.data);
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(page.data.size()));
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  for (const char* line :
       {"CR/LF in redirect Location; refusing", "Unexpected VIGILD action: 7",
        "Slash redirect without location header", "CR/LF in redirect Set-Cookie; refusing",
        "Slash screen without HTML data"}) {
    EXPECT_NE(nginx_->ErrorLog().find(line), std::string::npos) << line;
  }

  // A page on a HEAD request: the headers alone.
  res = HttpRaw(port_, "HEAD /v.php HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
}

TEST_F(NginxModuleTest, PassingAnswersAddHeadersAndCookie) {
  Reply allow = Answer(kAllow);
  allow.splash_cookie = "wl=1; Path=/";
  allow.headers = {{"X-Vigil", "checked"},
                   {"x-forwarded-for", "6.6.6.6"},
                   {"X-Bad", "a\r\nb"},
                   {"X-Name\r\nX-Injected", "1"}};
  daemon_->SetScript([&](const RequestRecord&) { return allow; });
  auto res = Http(port_, "GET", "/h.php");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("X-Vigil"), "checked");
  EXPECT_EQ(res.Header("X-Upstream"), "yes");
  EXPECT_EQ(res.Count("x-forwarded-for"), 0u);
  EXPECT_EQ(res.Count("X-Bad"), 0u);
  EXPECT_EQ(res.Count("X-Injected"), 0u);
  EXPECT_EQ(res.Count("Set-Cookie"), 1u);
  EXPECT_EQ(res.Header("Set-Cookie"), "wl=1; Path=/");
  EXPECT_NE(nginx_->ErrorLog().find("Dropping vigild header 'X-Bad' with CR/LF in value"),
            std::string::npos);

  // On a blocking answer the client-address header is taken over as well.
  Reply deny = Answer(kDeny, 0);
  deny.headers = {{"X-Forwarded-For", "6.6.6.6"}};
  daemon_->SetScript([&](const RequestRecord&) { return deny; });
  res = Http(port_, "GET", "/h.php");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.Header("X-Forwarded-For"), "6.6.6.6");

  // A whitelisted-domain cookie with CR/LF is dropped.
  allow.splash_cookie = "wl=1\r\nX-Evil: 1";
  allow.headers.clear();
  daemon_->SetScript([&](const RequestRecord&) { return allow; });
  res = Http(port_, "GET", "/h.php");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Count("Set-Cookie"), 0u);
  EXPECT_EQ(res.Count("X-Evil"), 0u);
}

TEST_F(NginxModuleTest, LogPhaseReachesTheDaemonForPassedRequests) {
  daemon_->SetScript([](const RequestRecord&) { return Answer(kAllow); });
  auto res = Http(port_, "GET", "/page.php");
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(daemon_->WaitLogs(1));
  auto reqs = daemon_->Requests();
  auto logs = daemon_->Logs();
  EXPECT_EQ(logs[0].id, reqs[0].id);
  EXPECT_EQ(logs[0].status, 200);
  EXPECT_EQ(logs[0].http_version, "HTTP/1.1");
  EXPECT_TRUE(Has(logs[0].headers, "Host", "test.local"));
  EXPECT_TRUE(Has(logs[0].headers, "Content-Type", "text/plain"));
  EXPECT_TRUE(Has(logs[0].headers, "Connection", "close"));
  EXPECT_EQ(CountKey(logs[0].headers, "Server"), 1u);
  EXPECT_EQ(CountKey(logs[0].headers, "Date"), 1u);
  EXPECT_TRUE(logs[0].body.empty());  // only xmlrpc.php responses are copied

  // A kept-alive connection is reported as the response announced it to the client.
  res = HttpRaw(port_, "GET /gz/ka.php HTTP/1.1\r\nHost: test.local\r\n\r\n", 500);
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(res.Header("Connection"), "keep-alive");
  ASSERT_TRUE(daemon_->WaitLogs(2));
  EXPECT_TRUE(Has(daemon_->Logs()[1].headers, "Connection", "keep-alive"));
  EXPECT_TRUE(Has(daemon_->Logs()[1].headers, "Keep-Alive", "timeout=60"));

  // xmlrpc.php: the first 4096 bytes of the response body.
  res = Http(port_, "GET", "/big/xmlrpc.php");
  ASSERT_EQ(res.body.size(), 6000u);
  ASSERT_TRUE(daemon_->WaitLogs(3));
  EXPECT_EQ(daemon_->Logs()[2].body, std::string(4096, 'x'));

  // ENGINE_OFF and blocking answers are not followed by a log frame.
  daemon_->SetScript([](const RequestRecord&) { return Answer(kEngineOff); });
  Http(port_, "GET", "/big/xmlrpc.php");
  daemon_->SetScript([](const RequestRecord&) { return Answer(kDeny); });
  Http(port_, "GET", "/page.php");
  // A garbled reply lets the request pass and still sends the log frame.
  daemon_->SetScript([](const RequestRecord&) {
    Reply r;
    r.kind = Reply::Kind::kRaw;
    r.raw = std::string("\0\0\0\3\xff\xff\xff", 7);
    return r;
  });
  res = Http(port_, "GET", "/page.php");
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(daemon_->WaitLogs(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(daemon_->Logs().size(), 4u);
  EXPECT_NE(nginx_->ErrorLog().find("Failed to parse VIGILD Protobuf response"), std::string::npos);
}

// The LogPhase goes out without blocking the worker. A frame larger than the socket's buffer
// that the daemon reads late, but within 2 s, arrives whole; one the daemon does not read in
// time is given up with a warning. Other requests on the worker are served meanwhile.
TEST_F(NginxModuleTest, LogPhaseSendNeverBlocksTheWorker) {
  for (int delay_ms : {500, 4000}) {
    SCOPED_TRACE(delay_ms);
    Reply late = Answer(kAllow);
    late.log_read_delay_ms = delay_ms;
    daemon_->SetScript(
        [&](const RequestRecord& r) { return r.uri == "/pad/a.php" ? late : Answer(kAllow); });
    const size_t logs = daemon_->Logs().size();
    const std::string sending = "Serialized WAF response (Protobuf)";
    auto count = [&](const std::string& text) {
      const std::string log = nginx_->ErrorLog();
      size_t n = 0;
      for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
      return n;
    };
    const size_t sent_before = count(sending);
    std::thread big([&] { EXPECT_EQ(Http(port_, "GET", "/pad/a.php").status, 200); });
    ASSERT_TRUE(WaitUntil([&] { return count(sending) > sent_before; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Http(port_, "GET", "/other.php").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    big.join();
    if (delay_ms < 2000) {
      ASSERT_TRUE(daemon_->WaitLogs(logs + 2, 5s));
      const auto all = daemon_->Logs();
      auto padded = std::find_if(all.begin() + logs, all.end(), [](const LogRecord& l) {
        return CountKey(l.headers, "X-Pad-0") == 1;
      });
      ASSERT_NE(padded, all.end());
      EXPECT_TRUE(
          Has(padded->headers, "X-Pad-" + std::to_string(kPadHeaders - 1), std::string(3000, 'p')));
    } else {
      EXPECT_TRUE(nginx_->WaitErrorLog("Failed to send response headers to VIGILD", 4s));
    }
  }
}

TEST_F(NginxModuleTest, LogPhaseCarriesEverySyntheticHeader) {
  // A gzip-compressed, chunked answer with a modification time whose worker is told to shut
  // down (a reload) while the body is on its way: the request ends still marked kept alive, so
  // every entry the module adds to the response's own headers is there at once, and the frame
  // must still go out.
  daemon_->SetScript([](const RequestRecord&) { return Answer(kAllow); });
  std::thread client([&] {
    auto res = HttpRaw(
        port_, "GET /gz/lm/hold.php HTTP/1.1\r\nHost: test.local\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(res.status, 200);
  });
  ASSERT_TRUE(upstream_.WaitHeld());
  nginx_->Reload();
  EXPECT_TRUE(nginx_->WaitErrorLog("gracefully shutting down"));
  upstream_.Release();
  client.join();
  ASSERT_TRUE(daemon_->WaitLogs(1)) << nginx_->ErrorLog();
  const Headers h = daemon_->Logs()[0].headers;
  for (const char* name :
       {"Server", "Host", "Date", "Content-Type", "Content-Length", "Last-Modified", "Keep-Alive",
        "Connection", "Transfer-Encoding", "Vary"}) {
    EXPECT_EQ(CountKey(h, name), name == std::string("Last-Modified") ? 2u : 1u) << name;
  }
  EXPECT_TRUE(Has(h, "Keep-Alive", "timeout=60"));
  EXPECT_TRUE(Has(h, "Connection", "keep-alive"));
  EXPECT_TRUE(Has(h, "Transfer-Encoding", "chunked"));
  EXPECT_TRUE(Has(h, "Vary", "Accept-Encoding"));
  EXPECT_EQ(nginx_->ErrorLog().find("Response header index out of bounds"), std::string::npos);
}

TEST_F(NginxModuleTest, VariablesExposeTheVerdict) {
  Reply page = Answer(kGraylist);
  page.data = "<p>captcha</p>";
  page.ip = "203.0.113.9";
  daemon_->SetScript([&](const RequestRecord&) { return page; });
  Http(port_, "GET", "/g.php");
  daemon_->SetScript([](const RequestRecord&) { return Answer(kBlackDeny); });
  Http(port_, "GET", "/b.php");
  daemon_->SetScript([](const RequestRecord&) { return Answer(kCountryBlackDeny); });
  Http(port_, "GET", "/c.php");
  // A challenge without its page cannot be applied: the request passes, and no verdict shows.
  Reply no_page = Answer(kGraylist);
  no_page.ip = "203.0.113.10";
  daemon_->SetScript([&](const RequestRecord&) { return no_page; });
  EXPECT_EQ(Http(port_, "GET", "/r.php").status, 200);
  Http(port_, "GET", "/static/none.txt");
  // nginx writes an access log line after its answer: wait for all five.
  std::string vars;
  for (int i = 0; i < 300; ++i) {
    vars = VarsLog();
    if (std::count(vars.begin(), vars.end(), '\n') >= 5) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(vars.find("/g.php|graylist_captcha|1|203.0.113.9|1"), std::string::npos) << vars;
  EXPECT_NE(vars.find("/b.php|none|0|"), std::string::npos) << vars;
  EXPECT_NE(vars.find("/c.php|blacklisted_country|0|"), std::string::npos) << vars;
  EXPECT_NE(vars.find("/r.php|none|0|203.0.113.10|1"), std::string::npos) << vars;
  EXPECT_NE(vars.find("/static/none.txt|-|-|-|1"), std::string::npos) << vars;
}

TEST_F(NginxModuleTest, DeniedRequestWithErrorPageIsSentOnce) {
  // The error page is itself a dynamic location: the redirected request is not sent again.
  daemon_->SetScript([](const RequestRecord&) { return Answer(kDeny); });
  auto res = Http(port_, "GET", "/err/x.php");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "upstream GET /err/denied.php body=0\n");
  EXPECT_EQ(daemon_->RequestCount(), 1u);
}

TEST_F(NginxModuleTest, DaemonFailuresLetRequestsPass) {
  struct Case {
    const char* name;
    Reply reply;
    const char* log_line;
  };
  Reply garbage;
  garbage.kind = Reply::Kind::kRaw;
  garbage.raw = std::string("\0\0\0\4junk", 8);
  Reply closes;
  closes.kind = Reply::Kind::kClose;
  Reply oversized = Answer(kDeny);
  oversized.data = std::string(70000, 'p');
  Case cases[] = {
      {"garbage", garbage, "Failed to parse VIGILD Protobuf response"},
      {"closed", closes, "Failed to receive WAF response: EOF"},
      {"oversized", oversized, "Maximum buffer size reached: size: 65536/64000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    size_t hits = upstream_.Hits();
    auto res = Http(port_, "GET", "/f.php");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(upstream_.Hits() - hits, 1u);
    EXPECT_TRUE(nginx_->WaitErrorLog(c.log_line, 1s));
  }
  EXPECT_NE(nginx_->ErrorLog().find("WAF: Connection failure with kelvara-vigild service"),
            std::string::npos);
}

TEST_F(NginxModuleTest, LargeSplitAndDoubledRepliesAreRead) {
  Reply large = Answer(kGraylist);
  large.data = std::string(60000, 'p');
  daemon_->SetScript([&](const RequestRecord&) { return large; });
  auto res = Http(port_, "GET", "/l.php");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 60000u);

  Reply split = Answer(kDeny, 451);
  split.split = {2, 5};
  daemon_->SetScript([&](const RequestRecord&) { return split; });
  EXPECT_EQ(Http(port_, "GET", "/s.php").status, 451);

  Reply twice = Answer(kDeny, 451);
  twice.twice = true;
  daemon_->SetScript([&](const RequestRecord&) { return twice; });
  EXPECT_EQ(Http(port_, "GET", "/t.php").status, 451);
  EXPECT_TRUE(nginx_->WaitErrorLog("WAF: Multiple responses detected in buffer!"));
}

TEST_F(NginxModuleTest, PageToSlowClientIsWrittenOnce) {
  Reply page = Answer(kSplash);
  for (int i = 0; i < 12000; i++) page.data += "line" + std::to_string(i % 10);
  daemon_->SetScript([&](const RequestRecord&) { return page; });
  auto res =
      HttpRaw(port_, "GET /p.php HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 8000, 300);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), page.data.size());
  EXPECT_TRUE(res.body == page.data);
  // The socket took only part of the page at first: the rest went out after the pause.
  EXPECT_NE(nginx_->ErrorLog().find("Need to send more splashscreen data"), std::string::npos);
}

TEST_F(NginxModuleTest, SilentDaemonTimesOutAndPasses) {
  Reply hang;
  hang.kind = Reply::Kind::kHang;
  daemon_->SetScript([&](const RequestRecord& r) { return r.uri == "/slow.php" ? hang : Reply{}; });
  auto start = std::chrono::steady_clock::now();
  std::thread slow([&] {
    auto res = Http(port_, "GET", "/slow.php");
    EXPECT_EQ(res.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  });
  // The one worker keeps serving other requests while the slow exchange waits.
  std::this_thread::sleep_for(100ms);
  auto fast = Http(port_, "GET", "/fast.php");
  EXPECT_EQ(fast.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  slow.join();
  EXPECT_TRUE(nginx_->WaitErrorLog("Failed to receive WAF response: timeout"));
}

TEST_F(NginxModuleTest, MissingDaemonSocketPasses) {
  daemon_.reset();  // removes the socket file
  size_t hits = upstream_.Hits();
  auto res = Http(port_, "GET", "/fcgi/x.php");  // FastCGI location: always sent
  EXPECT_EQ(res.status, 502);                    // no FastCGI server: nginx's own answer
  res = Http(port_, "GET", "/m.php");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.Hits() - hits, 1u);
  std::string log = nginx_->ErrorLog();
  EXPECT_NE(log.find("Failed to connect VIGILD backend: unix:" + dir_.path() +
                     "/waf.sock (No such "
                     "file or directory), rc: -5"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WAF: Connection failure with kelvara-vigild service"), std::string::npos);
  EXPECT_EQ(log.find("connect() to"), std::string::npos);  // nginx's own line is held back
  // A context without a reply: the verdict reads "none", the address is the peer's.
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(VarsLog().find("/m.php|none|0|127.0.0.1|1"), std::string::npos) << VarsLog();
}

// Each module exports its record and the lists nginx loads it by, nothing else: two modules
// in one nginx never bind to each other's copies of the code they share.
TEST(NginxModuleExports, OnlyTheModuleRecordAndNginxsLists) {
  const struct {
    std::string path;
    const char* record;
  } modules[] = {{ModulePath(), "ngx_http_vigil_module"},
                 {PortcullisModulePath(), "ngx_http_portcullis_module"}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.path);
    if (!std::filesystem::exists(m.path)) GTEST_SKIP() << "module not built: " << m.path;
    const std::vector<std::string> want = {m.record, "ngx_module_names", "ngx_module_order",
                                           "ngx_modules"};
    EXPECT_EQ(ExportedSymbols(m.path), want);
  }
}

// Directives outside the shared fixture.
class NginxDirectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ModulePath()))
      GTEST_SKIP() << "module not built: " << ModulePath();
  }
};

TEST_F(NginxDirectiveTest, ConfigurationErrors) {
  struct Case {
    std::string directives;
    int status;
    std::string message;
  } cases[] = {
      {"waf_socket /tmp/" + std::string(102, 's') + ";", 0, "test is successful"},
      {"waf_socket /tmp/" + std::string(103, 's') + ";", 1, "WAF socket path is empty or too long"},
      {"waf_socket \"\";", 1, "WAF socket path is empty or too long"},
      {"waf_process_request_body Off;", 0, "test is successful"},
      {"waf_process_request_body ON;", 0, "test is successful"},
      {"waf_process_request_body yes;", 1, "Invalid flag"},
      {"portcullis \"\";", 1, "invalid (empty) access checker parameter"},
      {"portcullis 127.0.0.1:99999;", 1, "invalid port in access checker \"127.0.0.1:99999\""},
      {"portcullis off; portcullis_pass_uri /check;", 0, "test is successful"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [status, out] = NginxConfigTest(
        dir, c.directives + "\nserver { listen 127.0.0.1:" + std::to_string(FreePort()) + "; }\n");
    EXPECT_EQ(status, c.status) << c.directives << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.directives << "\n" << out;
  }
}

TEST_F(NginxDirectiveTest, WithoutPortcullisNothingIsSent) {
  TempDir dir;
  FakeDaemon daemon(dir.path() + "/waf.sock");
  Upstream upstream;
  int port = FreePort();
  Nginx nginx(dir, "waf_socket " + daemon.socket_path() +
                       ";\n"
                       "log_format en '$access_check_enabled|$access_check_verdict';\n"
                       "server { listen 127.0.0.1:" +
                       std::to_string(port) + "; access_log " + dir.path() +
                       "/logs/en.log en; location / { proxy_pass http://127.0.0.1:" +
                       std::to_string(upstream.port()) + "; } }\n");
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();
  EXPECT_EQ(Http(port, "POST", "/x.php", "a=1").status, 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(daemon.RequestCount(), 0u);
  EXPECT_EQ(ReadFile(dir.path() + "/logs/en.log"), "0|-\n");
}

TEST_F(NginxDirectiveTest, WafSocketAfterPortcullisGivesTheAddress) {
  TempDir dir;
  FakeDaemon daemon(dir.path() + "/real.sock");
  Upstream upstream;
  int port = FreePort();
  Nginx nginx(
      dir, "portcullis unix:" + dir.path() + "/missing.sock;\nwaf_socket " + daemon.socket_path() +
               ";\nserver { listen 127.0.0.1:" + std::to_string(port) +
               "; location / { proxy_pass http://127.0.0.1:" + std::to_string(upstream.port()) +
               "; } }\n");
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();
  daemon.SetScript([](const RequestRecord&) { return Answer(kDeny, 0); });
  EXPECT_EQ(Http(port, "GET", "/x.php").status, 403);
  EXPECT_EQ(daemon.RequestCount(), 1u);
}

TEST_F(NginxDirectiveTest, BodyProcessingOffSendsTheHeadOnly) {
  TempDir dir;
  FakeDaemon daemon(dir.path() + "/waf.sock");
  Upstream upstream;
  int port = FreePort();
  Nginx nginx(dir, "portcullis unix:" + daemon.socket_path() +
                       ";\nwaf_process_request_body off;\n"
                       "server { listen 127.0.0.1:" +
                       std::to_string(port) + "; location / { proxy_pass http://127.0.0.1:" +
                       std::to_string(upstream.port()) + "; } }\n");
  ASSERT_TRUE(nginx.Started()) << nginx.StartError();
  std::string body(40000, 'b');
  auto res = Http(port, "POST", "/echo/x.php", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, body);  // the application reads the body itself
  auto reqs = daemon.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_TRUE(reqs[0].body_file.empty());

  // The content handler's own body file is nginx's to remove, not this module's.
  EXPECT_EQ(nginx.ErrorLog().find("Failed to delete temp file"), std::string::npos)
      << nginx.ErrorLog();

  daemon.SetScript([](const RequestRecord&) { return Answer(kDeny, 0); });
  EXPECT_EQ(Http(port, "POST", "/echo/y.php", body).status, 403);
}

}  // namespace
}  // namespace nginxtest
