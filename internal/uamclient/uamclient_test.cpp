/*
 * Runs Client against two kinds of peer: the real service for ordinary exchanges, and FakePeer,
 * which sends prepared bytes or stays silent, for the rest. Env makes a directory for the process
 * and sends the logs there before any test runs; the fixture gives each test a subdirectory with
 * its own socket path. ReadLog shows a request as the service logged it. Peers of one test bind
 * the same path, so each FakePeer lives in a block of its own and is gone before the next is made.
 */
#include "internal/uamclient/uamclient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"
#include "internal/uam/server.h"
#include "tests/faults/alloc_faults.h"

namespace vigil::uamclient {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Filled by Env::SetUp and empty before it, so static initialisers must not use them.
fs::path g_dir;
std::string g_log;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps test runs on one machine out of each other's files.
    g_dir = fs::temp_directory_path() / ("vigil-uamclient-" + std::to_string(getpid()));
    fs::create_directories(g_dir);
    g_log = (g_dir / "errors.log").string();
    ASSERT_TRUE(logging::LogInitialize("trace", false, (g_dir / "access.log").string(), g_log));
    stat::Stop();
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
// The initialiser registers Env before main starts the tests. googletest owns the object from then
// on, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Opens the file anew on each call and so sees lines written since the last one; a missing file
// gives an empty string.
std::string ReadLog() {
  std::ifstream in(g_log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A one-connection HTTP peer that answers whatever it is told, for replies the real service
// never gives.
class FakePeer {
 public:
  // The socket is bound and listening when the constructor returns, so a client may connect at
  // once; accepting and answering happen on the thread.
  FakePeer(std::string path, std::string reply) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path ends in a null byte at any
    // length.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    // An earlier peer leaves its socket file behind, and bind fails on a name that exists, hence
    // the unlink before it.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // `reply` is captured by value because the parameter is gone while the thread still runs.
    thread_ = std::thread([this, reply] {
      pollfd p{fd_, POLLIN, 0};
      // The wait is bounded so that a client which never connects cannot hang the join for good.
      if (::poll(&p, 1, 10000) <= 0) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // Stops at the blank line after the headers, so a request body may be missing from request_
      // in part or in full.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // An empty reply is the order to stay silent.
      if (!reply.empty()) {
        // The client may stop reading early (a reply over its bound): no SIGPIPE here.
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        // The client's close ends this wait too, as end of file counts as readable.
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 10000);  // never answers; the client's time-out ends this
      }
      ::close(c);
    });
  }
  ~FakePeer() {
    // Joining comes first because the thread may still be using fd_, and destroying a joinable
    // thread would end the process.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // What the client sent, once the exchange is over.
  const std::string& request() {
    // The thread fills request_ without a lock; the join is what makes it sound to read here.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  // Started in the constructor's body, when all members exist; started from an initialiser it
  // could touch request_ before that is built.
  std::thread thread_;
  std::string request_;
};

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class UamClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = (g_dir / info->name()).string();
    fs::create_directories(dir_ + "/data");
    sock_ = dir_ + "/uam.sock";
  }
  void StartServer() {
    uam::ServerOptions o;
    // Longer than a test run, so no periodic flush moves the recorded hit into the counters, which
    // are expected to be empty below.
    o.flush_every = 1h;
    server_ = uam::NewWithOptions(sock_, dir_ + "/data", o);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // Null in the tests that talk to a FakePeer or to nobody.
    if (server_) server_->Stop();
  }
  std::string dir_, sock_;
  std::shared_ptr<uam::Server> server_;
};

// One scenario whose steps build on each other: the service starts disabled, admin enables it, and
// bob creates the rule 1 that is later updated, matched and hit.
TEST_F(UamClient, AgainstTheService) {
  StartServer();
  Client admin(sock_);
  Client bob(sock_, "bob");

  auto list = admin.ListRules("", "", 0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(),
            "service_disabled: UAM is disabled on this server (Settings.enabled=false)");
  auto s = admin.Settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Enabled, false);
  s = admin.SetSettings(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Enabled, true);
  EXPECT_EQ(bob.SetSettings(false).error().text(),
            "forbidden: only admin may access this endpoint");

  auto rule = bob.CreateRule(
      R"({"domain":"b.test","cookie_ttl":"1h","paths":{"mode":"include","matchers":[{"value":"/login","condition":"prefix"}]}})");
  ASSERT_TRUE(rule) << rule.error().text();
  EXPECT_EQ(rule->ID, 1);
  EXPECT_EQ(rule->Owner, "bob");
  ASSERT_TRUE(rule->Paths);
  EXPECT_EQ(rule->Paths->Matchers[0].Condition, "prefix");
  // Being admin is enough for the settings but not for bob's rule, which therefore still exists
  // for the update below.
  EXPECT_EQ(admin.DeleteRule(1).error().text(), "forbidden: caller does not own this rule");
  EXPECT_TRUE(admin.DeleteRule(42));  // a missing rule is no error
  // Unlike the deletion above, an update of a missing rule is an error.
  EXPECT_EQ(admin.UpdateRule(42, R"({"active":false})").error().text(),
            "not_found: rule 42 not found");
  rule = bob.UpdateRule(1, R"({"label":"BF"})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->Label, "BF");

  // Without a scheme b.test is still taken as the host. The path begins with /login and gives rule
  // 1, whereas /home gives 0.
  auto id = admin.Test("b.test/login?next=/");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  id = admin.Test("b.test/home");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0);
  EXPECT_EQ(admin.Test("/no/host").error().text(), "validation_failed: url must include a host");

  list = admin.ListRules("bob", "b.test", 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "BF");
  server_->RecordHit(1);
  auto counters = admin.Counters("", "", 0, "");
  ASSERT_TRUE(counters);
  EXPECT_TRUE(counters->empty());  // not flushed yet
  // Empty filters send no query string at all.
  EXPECT_NE(ReadLog().find("uam: GET /uam/v1/counters caller=\"admin\" domainOwned=\"yes\""),
            std::string::npos);
  // These values need escaping: "o&x=1" has to arrive as one owner, not as an owner and a further
  // parameter x.
  ASSERT_TRUE(admin.Counters("o&x=1", "d o", 3, "1h"));
  EXPECT_NE(
      ReadLog().find("uam: GET /uam/v1/counters?domain=d+o&owner=o%26x%3D1&rule_id=3&since=1h "),
      std::string::npos);
  auto v = admin.SetVisibility(true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AllowedForUsers, true);
  EXPECT_EQ(admin.Visibility()->AllowedForUsers, true);
}

TEST_F(UamClient, TransportFailures) {
  Client c(sock_);
  auto list = c.ListRules("", "", 0);
  ASSERT_FALSE(list);
  // No server was started, so the socket file does not exist.
  EXPECT_EQ(list.error().text(),
            "uam request failed: dial unix " + sock_ + ": connect: no such file or directory");
  EXPECT_FALSE(c.Test("a.test"));

  // Far below the peer's ten seconds, so the client gives up first.
  Client slow(sock_, "admin", 300ms);
  {
    FakePeer peer(sock_, "");
    auto s = slow.Settings();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("uam request failed: ")) << s.error().text();
  }
}

TEST_F(UamClient, RepliesWithoutTheErrorForm) {
  struct Case {
    // `want` is compared as a prefix, which leaves the parser's own wording after "decode
    // response: " open.
    std::string reply, want;
  };
  const Case cases[] = {
      {"HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 19\r\nConnection: "
       "close\r\n\r\nMethod Not Allowed\n",
       "uam: request failed with status 405"},
      {Reply(404, "404 page not found\n"), "uam: request failed with status 404"},
      {Reply(500, R"({"code":"","message":"x"})"), "uam: request failed with status 500"},
      {Reply(500, R"({"CODE":"internal","Message":"boom"})"), "internal: boom"},
      {Reply(200, "not json"), "uam: decode response: "},
      {Reply(200, R"({"enabled":"yes"})"), "uam: decode response: "},
      {Reply(200, R"([1])"), "uam: decode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A peer serves one connection, so each row needs a new one.
    FakePeer peer(sock_, c.reply);
    auto s = Client(sock_).Settings();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.want)) << s.error().text();
  }
  // Keys in any case, unknown keys ignored, absent flags stay absent.
  {
    FakePeer peer(sock_, Reply(200, R"({"Allowed_For_Users":null,"x":1})"));
    auto v = Client(sock_).Visibility();
    ASSERT_TRUE(v);
    // Asks whether the optional is empty, not whether the flag is false: null must not turn into
    // false.
    EXPECT_FALSE(v->AllowedForUsers);
  }
  {
    FakePeer peer(
        sock_,
        Reply(
            200,
            R"([{"ID":5,"OWNER":"x","Active":true,"extra":[1],"paths":{"Mode":"include","Matchers":[{"Value":"/a","CONDITION":"prefix"}]}}])"));
    auto list = Client(sock_).ListRules("", "", 0);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, 5);
    EXPECT_EQ((*list)[0].Owner, "x");
    ASSERT_TRUE((*list)[0].Paths);
    EXPECT_EQ((*list)[0].Paths->Mode, "include");
    EXPECT_EQ((*list)[0].Paths->Matchers[0].Value, "/a");
    // Called after the client is done, since it waits for the peer's thread, which would otherwise
    // sit waiting for a connection.
    const std::string& req = peer.request();
    EXPECT_TRUE(req.starts_with("GET /uam/v1/rules HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("X-Kelvar-Caller: admin\r\n"), std::string::npos);
    EXPECT_NE(req.find("X-Kelvar-Domain-Owned: yes\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Content-Type"), std::string::npos);  // no body, no type
  }
}

// A reply is read up to a bound, so a runaway service cannot make a control command grow without
// limit; a reply that cannot be stored fails the command, never the process.
TEST_F(UamClient, ReplySizeIsBounded) {
  // Repeats kMaxReply, which is local to the client's source file; the two have to change
  // together.
  constexpr size_t kBound = 16 << 20;
  {
    // One byte over the bound. Blanks would not parse either, so the "read response" prefix proves
    // that reading stopped it, not decoding.
    FakePeer peer(sock_, Reply(200, std::string(kBound + 1, ' ')));
    auto s = Client(sock_).Settings();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("uam: read response: ")) << s.error().text();
  }
  {
    // 256 KiB is far within the bound, so the failure has to come from the allocation.
    FakePeer peer(sock_, Reply(200, std::string(256 << 10, ' ')));
    // Made after the peer, so that building the large reply is not affected.
    faults::FailLargeAllocationsOnThisThread fail(64 << 10);
    auto s = Client(sock_).Settings();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("uam: read response: ")) << s.error().text();
  }
}

}  // namespace
}  // namespace vigil::uamclient
