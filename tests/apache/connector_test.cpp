// End-to-end tests of mod_vigilcl (the Apache WAF connector) inside a real Apache, against the
// scripted fake daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/apache/apache_harness.h"

namespace apachetest {
namespace {

using namespace std::chrono_literals;

std::string RandomBody(size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The UNIQUE_ID of each request, in order, from the access log ("%r|%>s|%{UNIQUE_ID}e").
std::vector<std::string> LoggedIds(const std::string& access_log) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < access_log.size()) {
    size_t end = access_log.find('\n', pos);
    if (end == std::string::npos) end = access_log.size();
    std::string line = access_log.substr(pos, end - pos);
    ids.push_back(line.substr(line.rfind('|') + 1));
    pos = end + 1;
  }
  return ids;
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ConnectorPath()))
      GTEST_SKIP() << "connector not built: " << ConnectorPath();
    daemon_ = std::make_unique<FakeDaemon>(dir_.path() + "/waf.sock");
    Start({});
  }

  void Start(ApacheOptions options) {
    apache_.reset();
    const std::string up = "http://127.0.0.1:" + std::to_string(upstream_.port());
    options.module = ConnectorPath();
    options.module_record = "vigilcl_module";
    if (options.socket.empty()) options.socket = daemon_->socket_path();
    options.config += "ProxyPass /echo " + up + "/echo\nProxyPass /app " + up +
                      "/app\nProxyPass /big " + up +
                      "/big\n"
                      "<Directory " +
                      dir_.path() +
                      "/htdocs>\n"
                      "  RewriteEngine On\n"
                      "  RewriteRule ^redir/(.*)$ /echo/$1 [L]\n"
                      "</Directory>\n";
    apache_ = std::make_unique<Apache>(dir_, options);
    ASSERT_TRUE(apache_->Started()) << apache_->StartError();
    port_ = apache_->port();
  }

  std::string AccessLog() { return ReadFile(dir_.path() + "/logs/access.log"); }

  TempDir dir_;
  Upstream upstream_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<Apache> apache_;
  int port_ = 0;
};

TEST_F(ConnectorTest, RequestPhaseCarriesTheRequest) {
  auto res = Http(port_, "GET", "/app/index.php?a=1&b=%41", "", {{"User-Agent", "probe"}});
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(upstream_.Hits(), 1u);
  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  ASSERT_TRUE(daemon_->WaitLogs(1));
  ASSERT_EQ(LoggedIds(AccessLog()).size(), 1u) << AccessLog();
  EXPECT_EQ(r.id, LoggedIds(AccessLog())[0]);
  EXPECT_FALSE(r.id.empty());
  EXPECT_EQ(r.server_name, "test.local");
  EXPECT_EQ(r.client_address, "127.0.0.1");
  EXPECT_EQ(r.real_ip, "127.0.0.1");
  EXPECT_EQ(r.server_address, "127.0.0.1");
  EXPECT_EQ(r.server_port, port_);
  EXPECT_GT(r.client_port, 0);
  EXPECT_EQ(r.http_version, "HTTP/1.1");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.unparsed_uri, "/app/index.php?a=1&b=%41");
  EXPECT_EQ(r.uri, "/app/index.php");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.filename, dir_.path() + "/htdocs/app/index.php");
  EXPECT_EQ(r.location_name, "");
  EXPECT_FALSE(r.location_is_re);
  EXPECT_FALSE(r.has_verdict_only);
  EXPECT_TRUE(r.has_request_host);
  EXPECT_EQ(r.request_host, "test.local");
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.body_file.empty());
  // The client's headers, in order, nothing added.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Host", "test.local")));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>("User-Agent", "probe")));
}

TEST_F(ConnectorTest, SendsWhatLooksDynamic) {
  struct Case {
    const char* method;
    const char* target;
    bool sent;
  };
  const Case cases[] = {
      {"GET", "/wp-login.php", true},
      {"GET", "/LOGIN/", true},       // trailing slash
      {"GET", "/Admin/users", true},  // prefix, any case
      {"GET", "/api/v1/items", true},
      {"GET", "/apix/items", false},
      {"HEAD", "/index.PHP5", true},  // extension, any case
      {"GET", "/run.action", true},
      {"GET", "/index.php/x.css", true},  // path info
      {"GET", "/x.phpfoo/y.css", false},
      {"GET", "/x%2ephp", true},  // judged as Apache serves it: /x.php
      {"GET", "/a/../b.txt", true},
      {"GET", "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1?c=1", true},  // challenge check
      {"GET", "/assets/app.js", false},
      {"GET", "/assets/app.css?a&b&c&d", true},  // many arguments, as for nginx
      {"GET", "/assets/app.css?a&b&c", false},
      {"POST", "/style.css", true},
      {"DELETE", "/a.css", true},
      {"PATCH", "/a.css", true},
      {"OPTIONS", "/a.css", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    size_t before = daemon_->RequestCount();
    auto res = Http(port_, c.method, c.target);
    EXPECT_GT(res.status, 0);
    EXPECT_EQ(daemon_->RequestCount(), before + (c.sent ? 1 : 0));
  }
  EXPECT_TRUE(apache_->WaitErrorLog("Skipping static-looking GET request: /assets/app.js"));
  EXPECT_TRUE(apache_->WaitErrorLog("URI '/x.php' looks dynamic, sending to WAF."));
}

// Bodies up to 10239 bytes travel in the frame, larger ones in a temporary file the daemon
// opens; either way the backend gets the body byte for byte, with a Content-Length and no
// Transfer-Encoding, and no file is left behind.
TEST_F(ConnectorTest, BodiesReachTheDaemonAndTheBackendWhole) {
  for (size_t n : {size_t(10239), size_t(10240), size_t(20000)}) {
    SCOPED_TRACE(n);
    const std::string body = RandomBody(n);
    size_t before = daemon_->RequestCount();
    auto res = Http(port_, "POST", "/echo/form.php", body);
    ASSERT_EQ(res.status, 200) << res.raw.substr(0, 300);
    EXPECT_TRUE(res.body == body) << "backend got " << res.body.size() << " bytes";
    auto reqs = daemon_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    if (n <= 10239) {
      EXPECT_TRUE(r.body == body);
      EXPECT_EQ(r.body_file, "");
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.body_file.rfind(apache_->TempDirPath() + "/vigilcl-", 0), 0u) << r.body_file;
      EXPECT_TRUE(r.body_file_existed);
    }
  }

  // Chunked: the backend sees the decoded body under a Content-Length (the echo upstream
  // reads Content-Length bodies only).
  const std::string body = RandomBody(20000);
  std::string chunked;
  for (size_t off = 0; off < body.size(); off += 7000) {
    std::string piece = body.substr(off, 7000);
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    chunked += len + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto res = HttpRaw(port_,
                     "POST /echo/chunked.php HTTP/1.1\r\nHost: test.local\r\nConnection: close\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                         chunked);
  ASSERT_EQ(res.status, 200) << res.raw.substr(0, 300);
  EXPECT_TRUE(res.body == body) << "backend got " << res.body.size() << " bytes";
  EXPECT_TRUE(apache_->WaitNoBodyFiles()) << apache_->BodyFiles()[0];
  EXPECT_TRUE(apache_->WaitErrorLog("Temporary file '"));
}

// An internally redirected request (a per-directory rewrite here) is not sent again and gets
// the body back from the replay filter.
TEST_F(ConnectorTest, BodyIsReplayedAfterAnInternalRedirect) {
  const std::string body = RandomBody(20000);
  auto res = Http(port_, "POST", "/redir/form.php", body);
  ASSERT_EQ(res.status, 200) << res.raw.substr(0, 300);
  EXPECT_TRUE(res.body == body) << "backend got " << res.body.size() << " bytes";
  EXPECT_EQ(daemon_->RequestCount(), 1u);
  EXPECT_EQ(daemon_->Requests()[0].uri, "/redir/form.php");
  // The log phase describes the response of the request that answered.
  ASSERT_TRUE(daemon_->WaitLogs(1));
  auto log = daemon_->Logs()[0];
  EXPECT_EQ(log.status, 200);
  EXPECT_TRUE(Has(log.headers, "X-Upstream", "yes"));
  EXPECT_TRUE(apache_->WaitNoBodyFiles());

  // A small body from memory as well.
  res = Http(port_, "POST", "/redir/small.php", "a=1&b=2");
  EXPECT_EQ(res.body, "a=1&b=2");
}

TEST_F(ConnectorTest, LogPhaseCarriesTheResponse) {
  auto res = Http(port_, "GET", "/big/page.php");
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(res.body.size(), 6000u);
  ASSERT_TRUE(daemon_->WaitLogs(1));
  auto log = daemon_->Logs()[0];
  EXPECT_EQ(log.id, daemon_->Requests()[0].id);
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.http_version, "HTTP/1.1");
  EXPECT_EQ(log.body, std::string(4096, 'x'));
  EXPECT_TRUE(Has(log.headers, "X-Upstream", "yes"));
  // The synthetic entries come last, with their defaults.
  ASSERT_GE(log.headers.size(), 3u);
  const size_t n = log.headers.size();
  EXPECT_EQ(log.headers[n - 3], (std::pair<std::string, std::string>("Host", "test.local")));
  EXPECT_EQ(log.headers[n - 2], (std::pair<std::string, std::string>("Server", "Apache")));
  EXPECT_EQ(log.headers[n - 1],
            (std::pair<std::string, std::string>("Date", "Mon, 28 Sep 1970 06:00:00 GMT")));

  // HTTP/1.0 without Host.
  res = HttpRaw(port_, "GET /app/old.php HTTP/1.0\r\n\r\n");
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(daemon_->WaitLogs(2));
  log = daemon_->Logs()[1];
  EXPECT_EQ(log.http_version, "HTTP/1.0");
  EXPECT_TRUE(Has(log.headers, "Host", "localhost"));
  EXPECT_FALSE(daemon_->Requests()[1].has_request_host);
}

TEST_F(ConnectorTest, AppliesTheActionTable) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    bool passes;     // reaches the backend
    bool log_phase;  // a LogPhase follows
    std::string body;
    std::string content_type;  // "" when there must be none
    std::string location;
    std::string set_cookie;  // the raw header line, "" when there must be none
  };
  auto with = [](Reply r, auto&& f) {
    f(r);
    return r;
  };
  const std::string page = "<html>captcha</html>";
  const std::string up = "upstream GET /app/t.php body=0\n";
  const Case cases[] = {
      {"allow",
       with(Answer(kAllow),
            [](Reply& r) {
              r.headers = {{"X-Vigil", "a"}};
            }),
       200, true, true, up, "text/plain", "", ""},
      {"white", Answer(kWhite), 200, true, true, up, "text/plain", "", ""},
      {"remote proxy", Answer(11), 200, true, true, up, "text/plain", "", ""},
      {"white static", Answer(12), 200, true, true, up, "text/plain", "", ""},
      {"engine off", Answer(kEngineOff), 200, true, false, up, "text/plain", "", ""},
      {"deny 451", Answer(kDeny, 451), 403, false, false, "", "", "", ""},
      {"drop", Answer(kDrop), 403, false, false, "", "", "", ""},
      {"black deny", Answer(kBlackDeny), 403, false, false, "", "", "", ""},
      {"deny local", Answer(kDenyLocal), 403, false, false, "", "", "", ""},
      {"country", Answer(kCountryBlackDeny), 403, false, false, "", "", "", ""},
      {"not found", Answer(kNotFound), 404, false, false, "", "", "", ""},
      {"unsupported", Answer(kUnsupported), 415, false, false, "", "", "", ""},
      {"bad request", Answer(kBadReq), 400, false, false, "", "", "", ""},
      {"redirect 301", with(Answer(kRedirect, 301), [](Reply& r) { r.data = "/next"; }), 307, false,
       false, "", "", "/next", "Set-Cookie: \r\n"},
      {"splash pass",
       with(Answer(kSplashPass),
            [](Reply& r) {
              r.data = "/back";
              r.splash_cookie = "Set-Cookie: qx=1; Path=/";
            }),
       302, false, false, "", "", "/back", "Set-Cookie:  qx=1; Path=/\r\n"},
      {"cookie with a time",
       with(Answer(kSplashPass),
            [](Reply& r) {
              r.data = "/back";
              r.splash_cookie = "qx=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT";
            }),
       302, false, false, "", "", "/back", "Set-Cookie: 28:00 GMT\r\n"},
      {"graylist typed",
       with(Answer(kGraylist),
            [&](Reply& r) {
              r.data = page;
              r.headers = {{"Content-Type", "text/plain"}};
            }),
       200, false, false, page, "text/plain", "", ""},
      {"splash", with(Answer(kSplash), [&](Reply& r) { r.data = page; }), 200, false, false, page,
       "text/html; charset=utf-8", "", ""},
      {"splash 429", with(Answer(kSplash, 429), [&](Reply& r) { r.data = page; }), 429, false,
       false, page, "text/html; charset=utf-8", "", ""},
      {"unknown action", Answer(99), 200, true, false, up, "text/plain", "", ""},
      {"crlf target", with(Answer(kRedirect), [](Reply& r) { r.data = "/a\r\nX-Evil: 1"; }), 500,
       false, false, "", "", "", ""},
      {"redirect without target", Answer(kRedirect), 200, true, false, up, "text/plain", "", ""},
      {"page without data", Answer(kGraylist), 200, true, false, up, "text/plain", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    const size_t hits = upstream_.Hits(), logs = daemon_->Logs().size();
    const size_t skipped = apache_->CountErrorLog("Skipping log phase");
    auto res = Http(port_, "GET", "/app/t.php");
    EXPECT_EQ(res.status, c.status) << res.raw.substr(0, 300);
    EXPECT_EQ(upstream_.Hits(), hits + (c.passes ? 1 : 0));
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), c.content_type);
    EXPECT_EQ(res.Header("Location"), c.location);
    if (c.set_cookie.empty()) {
      EXPECT_EQ(res.Count("Set-Cookie"), 0u);
    } else {
      EXPECT_NE(res.raw.find(c.set_cookie), std::string::npos) << res.raw.substr(0, 300);
    }
    if (c.log_phase) {
      EXPECT_TRUE(daemon_->WaitLogs(logs + 1));
    } else {
      // The log hook says why it sends nothing.
      EXPECT_TRUE(
          WaitUntil([&] { return apache_->CountErrorLog("Skipping log phase") > skipped; }));
      EXPECT_EQ(apache_->CountErrorLog("Skipping log phase"), skipped + 1);
      EXPECT_EQ(daemon_->Logs().size(), logs);
    }
  }
  EXPECT_TRUE(apache_->WaitErrorLog("Unexpected action value 99."));
  EXPECT_TRUE(apache_->WaitErrorLog("CR/LF in redirect Location or Set-Cookie; sending 500."));
  EXPECT_TRUE(apache_->WaitErrorLog("[process_request]: Request is denied (country blaclist)."));
  // UNSUPPORTED_TYPE has no line of its own.
  for (const auto& r : daemon_->Requests()) {
    const std::string id_line = "<" + r.id + "> [process_request]:";
    if (apache_->ErrorLog().find(id_line) == std::string::npos) {
      EXPECT_EQ(apache_->CountErrorLog("<" + r.id + "> Skipping log phase"), 1u);
    }
  }
}

TEST_F(ConnectorTest, ReplyHeadersAreMerged) {
  Reply reply = Answer(kAllow);
  reply.headers = {{"X-Vigil", "one"}, {"X-Bad", "a\r\nX-Injected: 1"}, {"X-Vigil", "two"}};
  daemon_->SetScript([&](const RequestRecord&) { return reply; });
  // A file Apache serves itself (mod_proxy_http replaces the response headers with the
  // backend's).
  WriteFile(dir_.path() + "/htdocs/h.php", "static");
  auto res = Http(port_, "GET", "/h.php");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "static");
  EXPECT_EQ(res.Count("X-Vigil"), 1u);
  EXPECT_EQ(res.Header("X-Vigil"), "two");
  EXPECT_EQ(res.Count("X-Injected"), 0u);
  EXPECT_EQ(res.Count("X-Bad"), 0u);
  EXPECT_TRUE(apache_->WaitErrorLog("Dropping vigild header 'X-Bad' with CR/LF in value."));
}

// Every way the daemon can fail lets the request through with the module's line.
TEST_F(ConnectorTest, UnusableAnswersLetTheRequestPass) {
  struct Case {
    const char* name;
    Reply reply;
    const char* line;
  };
  const Case cases[] = {
      {"garbage", RawReply(std::string("\0\0\0\x05\xff\xff\xff\xff\xff", 9)),
       "[process_request_body]: Failed to unpack vigild response."},
      {"empty", RawReply(std::string(4, '\0')), "Response is empty."},
      {"too big", RawReply(std::string("\0\x20\0\0", 4)), "Response is too big, 2097152 bytes."},
      {"closed", CloseReply(), "Unable to recv data, unexpected error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetScript([&](const RequestRecord&) { return c.reply; });
    const size_t hits = upstream_.Hits();
    auto res = Http(port_, "POST", "/echo/x.php", "k=v");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "k=v");
    EXPECT_EQ(upstream_.Hits(), hits + 1);
    EXPECT_TRUE(apache_->WaitErrorLog(c.line));
  }
  EXPECT_TRUE(apache_->WaitErrorLog("Skipping log phase"));
  EXPECT_TRUE(daemon_->Logs().empty());
}

// A daemon that never answers, or trickles its answer, holds the request at most 2 seconds.
TEST_F(ConnectorTest, SlowDaemonIsCutAtTwoSeconds) {
  for (auto kind : {Reply::Kind::kHang, Reply::Kind::kTrickle}) {
    Reply reply = Answer(kAllow);
    reply.kind = kind;
    reply.trickle_ms = 400;
    daemon_->SetScript([&](const RequestRecord&) { return reply; });
    const size_t before = apache_->CountErrorLog("Unable to recv data in time.");
    auto start = std::chrono::steady_clock::now();
    auto res = Http(port_, "POST", "/echo/slow.php", RandomBody(15000));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), 15000u);
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 6s);
    EXPECT_TRUE(apache_->WaitErrorLog("Unable to recv data in time."));
    EXPECT_EQ(apache_->CountErrorLog("Unable to recv data in time."), before + 1);
  }
  EXPECT_TRUE(apache_->WaitNoBodyFiles());
}

TEST_F(ConnectorTest, UnreachableDaemonLetsTheRequestPass) {
  const std::string missing = dir_.path() + "/missing.sock";
  Start({.socket = missing});
  auto res = Http(port_, "POST", "/echo/a.php", "x=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "x=1");
  EXPECT_TRUE(apache_->WaitErrorLog("Unable to connect to address '" + missing + "'."));
}

// While the daemon is down every request would log the same connect failure: the line is
// sampled as the daemon samples its own connection errors (the 1st, the 2nd, then every
// 100th within ten minutes), and every request still goes on. A different failure (another
// socket of another virtual host) is not hidden by the flood.
TEST_F(ConnectorTest, DaemonDownIsLoggedSampled) {
  const std::string missing = dir_.path() + "/missing.sock";
  const std::string other = dir_.path() + "/other.sock";
  // The first virtual host serves test.local with the main server's settings.
  Start({.socket = missing,
         .config = "<VirtualHost *:*>\n  ServerName test.local\n</VirtualHost>\n"
                   "<VirtualHost *:*>\n  ServerName other.local\n  VigildSocketPath " +
                   other + "\n</VirtualHost>\n"});
  for (int i = 0; i < 250; i++) {
    ASSERT_EQ(Http(port_, "GET", "/app/down.php").status, 200) << i;
  }
  EXPECT_EQ(upstream_.Hits(), 250u);
  EXPECT_EQ(apache_->CountErrorLog("Unable to connect to address '" + missing + "'."), 4u);

  HttpRaw(port_, "GET /other.php HTTP/1.1\r\nHost: other.local\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(apache_->WaitErrorLog("Unable to connect to address '" + other + "'."));
}

TEST_F(ConnectorTest, NeedsUniqueIdAndRunsAfterIt) {
  Start({.unique_id = false});
  auto res = Http(port_, "GET", "/app/u.php");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(daemon_->RequestCount(), 0u);
  EXPECT_TRUE(apache_->WaitErrorLog("Module 'mod_unique_id' is required."));

  // Loaded after the connector, mod_unique_id still names the request first.
  Start({.unique_id_after = true});
  res = Http(port_, "GET", "/app/u.php");
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(daemon_->RequestCount(), 1u);
  EXPECT_FALSE(daemon_->Requests()[0].id.empty());
}

TEST_F(ConnectorTest, BodyOverApacheLimitGoesOnUnchecked) {
  Start({.config = "LimitRequestBody 1000\n"});
  auto res = Http(port_, "POST", "/echo/big.php", std::string(5000, 'a'));
  EXPECT_GT(res.status, 0);
  EXPECT_EQ(daemon_->RequestCount(), 0u);
  EXPECT_TRUE(apache_->WaitErrorLog("Request body is too large, skipping."));
}

// A body past the 256 MiB cap is refused with 413; the line names the cap.
TEST_F(ConnectorTest, BodyPastTheCapIsRefused) {
  constexpr size_t kCap = 268435456;
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /echo/cap.php HTTP/1.1\r\nHost: test.local\r\nContent-Length: " +
                           std::to_string(kCap + 1) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk(1 << 20, 'c');
  size_t left = kCap + 1;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;  // the server may answer and close before the last bytes
    left -= static_cast<size_t>(w);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t r; (r = recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, r);
  close(fd);
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 413"), 0) << answer.substr(0, 200);
  EXPECT_TRUE(apache_->WaitErrorLog("Request body exceeded 268435456 byte cap; refusing."))
      << apache_->ErrorLog().substr(0, 2000);
  EXPECT_EQ(daemon_->RequestCount(), 0u);
  EXPECT_TRUE(apache_->WaitNoBodyFiles());
}

// A body that cannot be stored whole (here the temporary file hits the server's file size
// limit part way, after 24576 of 40000 bytes) is not checked, but the application still gets
// every byte: what the module read is replayed before Apache reads the rest. (The limit leaves
// room for mod_proxy, which spools the part of a body above 16 KiB to a file of its own.)
TEST_F(ConnectorTest, FailedBodyCaptureStillDeliversTheWholeBody) {
  Start({.file_size_limit = 30000});
  const std::string body = RandomBody(40000);
  auto res = Http(port_, "POST", "/echo/up.php", body);
  ASSERT_EQ(res.status, 200) << res.raw.substr(0, 300) << apache_->ErrorLog();
  EXPECT_TRUE(apache_->WaitErrorLog("Replaying 8192 bytes from memory, 32768 of 32768 total."));
  EXPECT_TRUE(res.body == body) << "backend got " << res.body.size() << " bytes";
  EXPECT_EQ(daemon_->RequestCount(), 0u);
  EXPECT_TRUE(apache_->WaitErrorLog("Unable to write to temporary file."));
  EXPECT_TRUE(apache_->WaitNoBodyFiles());
}

// Both modules export their record alone: loaded together, neither binds to the other's
// copies of the code they share.
TEST(ApacheModuleExports, OnlyTheModuleRecord) {
  const struct {
    std::string path;
    const char* record;
  } modules[] = {{ConnectorPath(), "vigilcl_module"}, {CheckerPath(), "portcullis_module"}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.path);
    if (!std::filesystem::exists(m.path)) GTEST_SKIP() << "module not built: " << m.path;
    EXPECT_EQ(ExportedSymbols(m.path), std::vector<std::string>{m.record});
  }
}

}  // namespace
}  // namespace apachetest
