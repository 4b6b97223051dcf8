/*
 * Drives the HTTP client against a real server on the loopback interface and checks both what
 * arrives there and what the caller gets back. Each test starts its own Peer, whose handlers run
 * on server threads and share the last request and a release flag with the test under one mutex.
 * The cases cover requests as received, refusals and failures by stage, and the bound on the
 * reply.
 */
#include "pkg/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "tests/faults/alloc_faults.h"

namespace vigil::httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback server that records what it received and answers by path.
class Peer {
 public:
  Peer() {
    // Lets one connection serve many requests, so that a reused Client can keep its connection.
    server_.set_keep_alive_max_count(100);
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads through Seen, so both sides take
      // the mutex.
      std::lock_guard lock(mu_);
      seen_ = req;
      res.set_content("seen", "text/plain");
    };
    server_.Get("/echo", record);
    server_.Post("/echo", record);
    server_.Put("/echo", record);
    server_.Delete("/echo", record);
    server_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    server_.Get("/redirect",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Waiting gives up the mutex, so other handlers and Seen aren't blocked. The wait ends after
      // 10 seconds or as soon as the destructor sets the flag.
      cv_.wait_for(lock, 10s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // Bound before the thread starts, so Url has the real port once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Peer() {
    {
      // The flag is set under the mutex so that a waiting handler can't miss the wake-up. Without
      // the release, the join below could wait up to 10 seconds for a slow handler.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  httplib::Request Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  httplib::Request seen_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, RequestsAsSent) {
  Peer peer;
  Client client;  // one handle for every exchange: its settings never leak into the next
  struct Case {
    std::string method;
    std::optional<std::string_view> body;
    std::string content_type;  // what the server saw
  };
  const Case cases[] = {
      {"POST", "{\"a\":1}", "application/json"},
      {"GET", std::nullopt, ""},
      {"PUT", "{}", "application/json"},
      {"DELETE", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request r;
    r.method = c.method;
    r.url = peer.Url("/echo");
    r.body = c.body;
    // Requests with and without a body alternate, so a header or body left over in the handle from
    // POST or PUT would show up in the GET or DELETE that follows.
    if (c.body) r.headers = {{"Content-Type", "application/json"}, {"X-Auth", "token"}};
    auto out = client.Do(r);
    ASSERT_TRUE(out) << out.error().error.text();
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, "seen");
    const auto seen = peer.Seen();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(seen.get_header_value("X-Auth"), c.body ? "token" : "");
    EXPECT_FALSE(seen.has_header("Expect"));
  }

  // A redirect is an answer, not an instruction.
  Request r;
  r.method = "GET";
  r.url = peer.Url("/redirect");
  auto out = client.Do(r);
  ASSERT_TRUE(out);
  // Had the client followed the redirect, the status would be 200 from /echo.
  EXPECT_EQ(out->status, 302);
}

TEST(HttpClient, RefusalsAndFailures) {
  Peer peer;
  Request r;
  r.url = peer.Url("/echo");
  // The method stays at its default, POST, which is why the wrapped error below begins with
  // "Post".
  r.headers = {{"X-Auth", "token\r\nX-Evil: 1"}};
  auto out = Do(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, Stage::kRequest);
  EXPECT_EQ(out.error().error.text(), "invalid header field value for \"X-Auth\"");
  EXPECT_EQ(UrlError(r, out.error()).text(),
            "Post \"" + r.url + "\": invalid header field value for \"X-Auth\"");

  Request file;
  file.method = "GET";
  file.url = "file:///etc/hostname";
  EXPECT_FALSE(Do(file)) << "only http and https";

  Request slow;
  slow.method = "GET";
  slow.url = peer.Url("/slow");
  // Far below the handler's 10 second wait, so the deadline has to end the exchange.
  slow.timeout = 200ms;
  out = Do(slow);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().error.Is(ErrorKind::kDeadline)) << out.error().error.text();

  // Already true before the start, so the first progress call ends the exchange; the 5 second
  // limit is long enough not to be the cause instead.
  std::atomic<bool> cancel{true};
  slow.timeout = 5s;
  slow.cancel = &cancel;
  out = Do(slow);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().error.Is(ErrorKind::kCanceled));
  EXPECT_EQ(UrlError(slow, out.error()).text(), "Get \"" + slow.url + "\": context canceled");

  Request unix_socket;
  unix_socket.method = "GET";
  // The host is never looked up: the socket path decides where to connect, and the missing file
  // gives the system error in the message.
  unix_socket.url = "http://x/";
  unix_socket.unix_socket = "/nonexistent/vigil.sock";
  out = Do(unix_socket);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, Stage::kConnect);
  EXPECT_EQ(out.error().error.text(),
            "dial unix /nonexistent/vigil.sock: connect: no such file or directory");
}

// The reply is kept up to its bound; one that cannot be stored fails the exchange (inside
// libcurl's callback), never the process.
TEST(HttpClient, ReplyBound) {
  Peer peer;
  Request r;
  r.method = "GET";
  r.max_reply = 1000;
  r.url = peer.Url("/big?n=1000");
  auto out = Do(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body.size(), 1000u);

  // One byte over the bound, against exactly 1000 above, pins the limit as inclusive.
  r.url = peer.Url("/big?n=1001");
  out = Do(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, Stage::kReply);
  EXPECT_EQ(out.error().error.text(), "reply larger than 1000 bytes");

  // The URL still asks for 1001 bytes, so the exchange that just failed now succeeds.
  r.keep_reply = false;
  out = Do(r);
  ASSERT_TRUE(out) << "a dropped reply has no bound";
  EXPECT_EQ(out->body, "");

  r.keep_reply = true;
  r.max_reply = kDefaultMaxReply;
  r.url = peer.Url("/big?n=300000");
  {
    // 300000 bytes fit the default bound of 1048576, so only memory can fail: the growing body
    // soon needs a block above 65536 bytes. libcurl calls Write on this thread, where the fault
    // applies, and the scope ends before the checks allocate anything.
    faults::FailLargeAllocationsOnThisThread fail(64 << 10);
    out = Do(r);
  }
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, Stage::kReply);
  EXPECT_EQ(out.error().error.text(), "out of memory reading the reply");
}

}  // namespace
}  // namespace vigil::httpclient
