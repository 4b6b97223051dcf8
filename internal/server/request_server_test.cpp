#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/pipeline/testing/fakes.h"
#include "internal/pipeline/testing/log.h"
#include "internal/server/server.h"

namespace vigil::server {
namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using pipeline::testing::FakeChallenge;
using pipeline::testing::FakeLimiter;
using pipeline::testing::FakeRules;
using pipeline::testing::FakeUam;
using pipeline::testing::FakeVerdict;
using pipeline::testing::FakeYaml;
using pipeline::testing::Make;
using pipeline::testing::ReadLog;
using pipeline::testing::Request;
using pipeline::testing::Sync;
using namespace std::chrono_literals;
using namespace std::string_literals;

const auto* const kEnv = testing::AddGlobalTestEnvironment(new pipeline::testing::LogEnvironment);

// --- client side -------------------------------------------------------------------------------

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string RequestFrame(uint8_t type, const std::string& payload) {
  std::string f{static_cast<char>(type), static_cast<char>(payload.size() >> 24),
                static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                static_cast<char>(payload.size())};
  return f + payload;
}

bool ReadN(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<Response> ReadResponse(int fd) {
  unsigned char h[4];
  if (!ReadN(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  std::string payload(len, '\0');
  if (!ReadN(fd, payload.data(), len)) return std::nullopt;
  Response r;
  if (!r.Unmarshal(payload)) return std::nullopt;
  return r;
}

// Waits until the daemon closes the connection.
bool WaitEof(int fd) {
  char c;
  return read(fd, &c, 1) == 0;
}

class ServerTest : public testing::Test {
 public:
  void SetUp() override {
    static int n = 0;
    dir_ = pipeline::testing::LogEnvironment::Dir() / ("t" + std::to_string(++n));
    config_.SocketPath = (dir_ / "run" / "waf.sock").string();
    config_.IpListSockPath = (dir_ / "run2" / "list.sock").string();
    config_.SkipUnknownPorts = true;
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  void StartServer() {
    server_ = NewServer(config_, verdict_, rules_, yaml_, limiter_, uam_, challenge_);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().text();
  }
  // One exchange: send the request and read the answer.
  std::optional<Response> Exchange(const std::string& frame, int* keep_fd = nullptr) {
    const int fd = Connect(config_.SocketPath);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    auto r = ReadResponse(fd);
    if (keep_fd != nullptr) {
      *keep_fd = fd;
    } else {
      close(fd);
    }
    return r;
  }
  std::optional<Response> Exchange(const msgmodsec::RequestPhase& req) {
    int fd;
    auto r = Exchange(RequestFrame(0, req.Marshal()), &fd);
    EXPECT_TRUE(WaitEof(fd));
    close(fd);
    return r;
  }

  std::filesystem::path dir_;
  Config config_;
  std::shared_ptr<FakeVerdict> verdict_ = std::make_shared<FakeVerdict>();
  std::shared_ptr<FakeRules> rules_ = std::make_shared<FakeRules>();
  std::shared_ptr<FakeYaml> yaml_ = std::make_shared<FakeYaml>();
  std::shared_ptr<FakeLimiter> limiter_ = std::make_shared<FakeLimiter>();
  std::shared_ptr<FakeUam> uam_ = std::make_shared<FakeUam>();
  std::shared_ptr<FakeChallenge> challenge_ = std::make_shared<FakeChallenge>();
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, VerdictOnlyAsksVerdictWithoutEdgeveilAndReadsNoLogPhase) {
  config_.TessarkMode = true;
  config_.EdgeveilEnabled = false;
  verdict_->verdict = Make(Action::WHITE);
  StartServer();
  auto req = Request();
  req.verdict_only = true;
  auto r = Exchange(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::WHITE));
  EXPECT_EQ(rules_->transactions.load(), 0);

  verdict_->verdict.reset();
  r = Exchange(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ALLOW, "req-7"));
}

TEST_F(ServerTest, FallbackOnEveryFailurePath) {
  config_.TessarkMode = true;
  config_.EdgeveilEnabled = true;
  StartServer();
  struct Case {
    std::string name;
    std::string frame;
    std::function<void()> setup;
    std::string log;
  };
  auto good = RequestFrame(0, Request().Marshal());
  auto no_body = Request();
  no_body.body.reset();
  auto verdict_only = Request();
  verdict_only.verdict_only = true;
  const Case cases[] = {
      {"first frame of type LOG", RequestFrame(1, Request().Marshal()), [] {},
       "ERROR: RequestPhase error: unexpected messageType: 1"},
      {"undecodable", RequestFrame(0, no_body.Marshal()), [] {},
       "ERROR: RequestPhase error: unmarshal failed: proto: required field \"body\" not set"},
      {"garbage", RequestFrame(0, "\xff\xff"s), [] {},
       "ERROR: RequestPhase error: unmarshal failed: unexpected EOF"},
      {"oversized", RequestFrame(0, "").substr(0, 1) + "\xff\xff\xff\xff"s, [] {},
       "ERROR: RequestPhase error: failed to read from socket: wafproto: header, message length "
       "exceeds maximum allowed size: length=4294967295, max=268435456"},
      {"verdict failure", good, [&] { verdict_->verdict_error = Error("ipset down"); },
       "ERROR: RequestPhase error: GetVerdict failed for req-7: ipset down"},
      {"verdict failure of a verdict-only request", RequestFrame(0, verdict_only.Marshal()), [] {},
       "ERROR: GetVerdict failed for req-7: ipset down"},
      {"rule checker failure", good,
       [&] {
         verdict_->verdict_error.reset();
         rules_->process_error = Error("body too large");
       },
       "ERROR: RequestPhase error: rulesChecker failed for req-7: body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = Exchange(c.frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Make(Action::ENGINE_OFF, ""));
    EXPECT_NE(ReadLog().find(c.log), std::string::npos) << c.log;
  }
  // The transaction opened for the failing rule checker was closed.
  EXPECT_TRUE(rules_->sync.WaitClosed(1));
}

// After a pass-class answer of the rule engine the web server's log record is audited on the
// request's transaction; after any other answer no log frame is read.
TEST_F(ServerTest, LogPhaseAfterAPassClassAnswer) {
  config_.TessarkMode = true;
  config_.EdgeveilEnabled = true;
  rules_->answer = Make(Action::ALLOW, "req-7");
  StartServer();
  int fd;
  auto r = Exchange(RequestFrame(0, Request().Marshal()), &fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ALLOW, "req-7"));
  msgmodsec::LogPhase log;
  log.id = "req-7";
  log.body = "";
  const std::string f = RequestFrame(1, log.Marshal());
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  EXPECT_TRUE(WaitEof(fd));
  close(fd);
  EXPECT_TRUE(rules_->sync.WaitClosed(1));
  EXPECT_EQ(rules_->log_calls.load(), 1);
  EXPECT_TRUE(rules_->peer_known.load());

  rules_->answer = Make(Action::DROP, "req-7");
  r = Exchange(Request());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::DROP);
  EXPECT_EQ(rules_->log_calls.load(), 1);
}

TEST_F(ServerTest, PeerLeavingBeforeLogPhaseIsDebugOnly) {
  config_.TessarkMode = true;
  rules_->answer = Make(Action::ALLOW, "req-leave");
  StartServer();
  auto req = Request();
  req.id = "req-leave";
  int fd;
  auto r = Exchange(RequestFrame(0, req.Marshal()), &fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::ALLOW);
  close(fd);
  ASSERT_TRUE(rules_->sync.WaitClosed(1));
  const std::string log = ReadLog();
  EXPECT_NE(log.find("DEBUG: LogPhase error: failed to read from socket: wafproto: client break "
                     "connection, exit; read header failed: EOF"),
            std::string::npos);
  EXPECT_EQ(log.find("WARNING: LogPhase error"), std::string::npos);
}

TEST_F(ServerTest, StopEndsAWriteToAPeerThatDoesNotRead) {
  config_.EdgeveilEnabled = true;
  Response big = Make(Action::BLACK_DENY);
  big.data.assign(2 << 20, 'x');  // far more than the socket buffers hold
  verdict_->verdict = big;
  StartServer();
  const int fd = Connect(config_.SocketPath);
  ASSERT_GE(fd, 0);
  const std::string f = RequestFrame(0, Request().Marshal());
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  // Wait until the daemon is blocked in its write: the peer's receive queue fills up.
  for (int i = 0; i < 500; ++i) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) break;
    std::this_thread::sleep_for(2ms);
  }
  server_->Stop();
  server_.reset();
  EXPECT_EQ(verdict_->stops.load(), 1);
  close(fd);
}

// The next pass's server takes over the listening sockets: a connection made while no server
// accepts waits in the backlog and is answered by the next server; nothing is refused.
TEST_F(ServerTest, NextServerTakesOverTheListeners) {
  StartServer();
  struct ::stat first {};
  ASSERT_EQ(::stat(config_.SocketPath.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0666u);
  server_->Stop();
  server_.reset();

  const int fd = Connect(config_.SocketPath);
  ASSERT_GE(fd, 0) << "refused between two passes";
  const std::string f = RequestFrame(0, Request().Marshal());
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  const int list_fd = Connect(config_.IpListSockPath);
  EXPECT_GE(list_fd, 0);
  close(list_fd);
  StartServer();
  auto r = ReadResponse(fd);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ENGINE_OFF, "req-7"));
  struct ::stat second {};
  ASSERT_EQ(::stat(config_.SocketPath.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);

  // A socket file removed by hand is bound again by the next server.
  server_->Stop();
  server_.reset();
  ASSERT_EQ(unlink(config_.SocketPath.c_str()), 0);
  StartServer();
  r = Exchange(Request());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::ENGINE_OFF);
}

// Requests keep coming while servers follow one another as reloads build them (the new one
// starts, then the old one stops; or a stop, a pause, then a start): every connection is
// accepted and every request judged.
TEST_F(ServerTest, RequestsDuringRepeatedReloadsAreAllJudged) {
  config_.TessarkMode = true;
  // Requests run concurrently here: no attack-mode fake (it records what it saw).
  auto make_rules = [] {
    auto r = std::make_shared<FakeRules>();
    r->answer = Make(Action::ALLOW, "judged");
    return r;
  };
  auto rules = make_rules();
  std::unique_ptr<Server> current =
      NewServer(config_, verdict_, rules, yaml_, limiter_, nullptr, challenge_);
  ASSERT_TRUE(current->Start());

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0}, broken{0}, unjudged{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      const std::string f = RequestFrame(0, Request().Marshal());
      while (!done) {
        const int fd = Connect(config_.SocketPath);
        if (fd < 0) {
          ++refused;
          continue;
        }
        if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
          ++broken;
        } else if (auto r = ReadResponse(fd); !r) {
          ++broken;
        } else if (r->action != Action::ALLOW) {
          ++unjudged;
        } else {
          ++answered;
        }
        close(fd);
      }
    });
  }
  std::vector<std::shared_ptr<FakeRules>> keep{rules};
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(15ms);
    keep.push_back(make_rules());
    auto next = NewServer(config_, verdict_, keep.back(), yaml_, limiter_, nullptr, challenge_);
    if (i % 2 == 0) {
      ASSERT_TRUE(next->Start());
      current->Stop();
    } else {
      current->Stop();
      std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(next->Start());
    }
    current = std::move(next);
  }
  std::this_thread::sleep_for(15ms);
  done = true;
  for (auto& t : clients) t.join();
  current->Stop();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(unjudged.load(), 0);
}

// A stop while a request's frame is still arriving judges that request rather than answering it
// unchecked.
TEST_F(ServerTest, StopJudgesARequestStillArriving) {
  config_.TessarkMode = true;
  rules_->answer = Make(Action::ALLOW, "req-7");
  Sync accepted;
  Tuning tuning;
  tuning.on_accept = [&] { accepted.Closed(); };
  server_ = NewServer(config_, verdict_, rules_, yaml_, limiter_, uam_, challenge_, tuning);
  ASSERT_TRUE(server_->Start());
  const int fd = Connect(config_.SocketPath);
  ASSERT_GE(fd, 0);
  const std::string f = RequestFrame(0, Request().Marshal());
  ASSERT_EQ(write(fd, f.data(), 10), 10);
  ASSERT_TRUE(accepted.WaitClosed(1));
  std::thread stopper([&] { server_->Stop(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(write(fd, f.data() + 10, f.size() - 10), static_cast<ssize_t>(f.size() - 10));
  auto r = ReadResponse(fd);
  stopper.join();
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ALLOW, "req-7"));
}

// An allocation failure while one request is judged ends that request with ENGINE_OFF; the
// daemon goes on judging the next.
TEST_F(ServerTest, OutOfMemoryInOneRequestAnswersEngineOff) {
  config_.TessarkMode = true;
  rules_->answer = Make(Action::ALLOW, "req-7");
  rules_->out_of_memory = true;
  StartServer();
  auto r = Exchange(Request());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ENGINE_OFF, ""));
  EXPECT_NE(ReadLog().find("ERROR: RequestPhase error: rulesChecker failed for req-7: out of "
                           "memory"),
            std::string::npos);
  rules_->out_of_memory = false;
  int fd;
  r = Exchange(RequestFrame(0, Request().Marshal()), &fd);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ALLOW, "req-7"));
}

// A flood of bad connections writes a handful of lines, not one per connection.
TEST_F(ServerTest, RepeatedConnectionErrorsAreSampled) {
  ResetLogSamplingForTest();
  StartServer();
  const std::string line = "ERROR: RequestPhase error: unexpected messageType: 9";
  for (int i = 0; i < 250; ++i) {
    auto r = Exchange(RequestFrame(9, Request().Marshal()));
    ASSERT_TRUE(r);
  }
  const std::string log = ReadLog();
  int lines = 0;
  for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4);  // the 1st, 2nd, 102nd and 202nd
  ResetLogSamplingForTest();
}

// Waiting connections cost descriptors: the server lifts the soft limit to the hard one.
TEST_F(ServerTest, StartRaisesTheDescriptorLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
  lim.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  StartServer();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

TEST_F(ServerTest, StartFailures) {
  config_.TessarkMode = true;
  rules_->init_error = Error("failed to initialize Tessark: bad rule", ErrorKind::kIgnorableInit);
  StartServer();
  EXPECT_NE(ReadLog().find("WARNING: failed to initialize RulesChecker: failed to initialize "
                           "Tessark: bad rule, continue working without rules"),
            std::string::npos);
  server_->Stop();
  server_.reset();

  rules_->init_error = Error("cannot write TMPDIR");
  server_ = NewServer(config_, verdict_, rules_, yaml_, limiter_, uam_, challenge_);
  auto st = server_->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kExitGracefully));
  server_.reset();

  // A parent path that is a file cannot hold the socket.
  std::ofstream(dir_ / "file") << "x";
  config_.SocketPath = (dir_ / "file" / "waf.sock").string();
  config_.TessarkMode = false;
  server_ = NewServer(config_, verdict_, rules_, yaml_, limiter_, uam_, challenge_);
  EXPECT_FALSE(server_->Start());
  server_.reset();
}

// --- requests nobody waits for, and one address among many ---------------------------------------

// A rule checker that evaluates in two phases and asks in between, as the engine's checker does,
// whether the answer is still awaited. Requests whose id starts with "held" wait in the first
// phase until the test lets them go.
struct GatedRules : FakeRules {
  std::mutex mu;
  std::condition_variable cv;
  int releases = 0;
  std::vector<std::string> entered;  // in the order their evaluation began
  std::vector<std::string> stopped;  // stopped between the phases

  Result<std::optional<Response>> ProcessRequest(const msgmodsec::RequestPhase& r,
                                                 modsecurity::Transaction*,
                                                 const modsecurity::Peer& peer) override {
    {
      std::unique_lock l(mu);
      entered.push_back(r.id);
      cv.notify_all();
      if (r.id.starts_with("held")) {
        cv.wait(l, [&] { return releases > 0; });
        --releases;
      }
    }
    if (peer.awaited != nullptr) {
      if (auto gone = peer.awaited->Abandoned()) {
        std::lock_guard l(mu);
        stopped.push_back(r.id);
        return Fail(*gone);
      }
    }
    return std::optional(Make(Action::ALLOW, r.id));
  }
  void Release(int n) {
    std::lock_guard l(mu);
    releases += n;
    cv.notify_all();
  }
  bool WaitEntered(const std::string& id, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return std::ranges::count(entered, id) > 0; });
  }
  std::vector<std::string> Entered() {
    std::lock_guard l(mu);
    return entered;
  }
};

// Holds the event loop in its first accept until the test opens it, so that the connections
// made meanwhile are accepted, read and queued in the order they were made, one after the other
// on the loop's thread.
struct AcceptGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int accepted = 0;
  void Pass() {
    std::unique_lock l(mu);
    ++accepted;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // The connections before the n-th were read and handed on once it is accepted.
  bool WaitAccepted(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return accepted >= n; });
  }
};

class GatedServerTest : public ServerTest {
 public:
  void TearDown() override {
    gated_->Release(1000);  // a failed expectation must not leave the stop waiting
    gate_.Open();
    ServerTest::TearDown();
  }
  void Start(Tuning tuning) {
    config_.TessarkMode = true;
    // Requests run concurrently here: no attack-mode fake (it records what it saw).
    server_ = NewServer(config_, verdict_, gated_, yaml_, limiter_, nullptr, challenge_, tuning);
    ASSERT_TRUE(server_->Start());
  }
  // Connects and sends a request; the connection is the caller's.
  int Send(const std::string& id, const std::string& address) {
    auto req = Request();
    req.id = id;
    req.client_address = address;
    const int fd = Connect(config_.SocketPath);
    EXPECT_GE(fd, 0);
    const std::string f = RequestFrame(0, req.Marshal());
    EXPECT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    return fd;
  }

  std::shared_ptr<GatedRules> gated_ = std::make_shared<GatedRules>();
  AcceptGate gate_;
};

// A request whose connector gave up (it closed the connection, or its deadline passed while the
// request waited for a thread) is not judged; one under evaluation stops after the phase under
// way. Either way the worker goes on to the next request.
TEST_F(GatedServerTest, RequestsNobodyAwaitsAreNotJudged) {
  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;
    bool close_clients;  // else the deadline passes with the connections open
    std::string reason;
  };
  const Case cases[] = {
      {"connections closed", protocol::kAnswerDeadline, true,
       "the web server closed the connection"},
      {"deadline passed", 150ms, false, "the web server's deadline passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogSamplingForTest();
    gated_ = std::make_shared<GatedRules>();
    Tuning tuning;
    tuning.workers = 1;
    tuning.answer_deadline = c.deadline;
    Start(tuning);
    const int held = Send("held", "192.0.2.5");
    ASSERT_TRUE(gated_->WaitEntered("held"));
    const int waiting = Send("waiting", "192.0.2.5");  // queued behind the held one
    if (c.close_clients) {
      close(held);
      close(waiting);
    } else {
      std::this_thread::sleep_for(c.deadline + 50ms);  // the deadline is what is tested
    }
    gated_->Release(1);
    // The next request of the same address comes after the two in the queue.
    const int fresh = Send("fresh", "192.0.2.5");
    auto r = ReadResponse(fresh);
    close(fresh);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Make(Action::ALLOW, "fresh"));
    EXPECT_EQ(gated_->Entered(), (std::vector<std::string>{"held", "fresh"}));
    EXPECT_EQ(gated_->stopped, std::vector<std::string>{"held"});
    if (!c.close_clients) {
      // A connection still open gets the answer of a request that was not judged.
      for (int fd : {held, waiting}) {
        r = ReadResponse(fd);
        close(fd);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, Make(Action::ENGINE_OFF, ""));
      }
    }
    const std::string log = ReadLog();
    EXPECT_NE(log.find("WARNING: request dropped before judging: " + c.reason), std::string::npos);
    EXPECT_NE(log.find("WARNING: request dropped during judging: " + c.reason), std::string::npos);
    server_->Stop();
    server_.reset();
  }
}

// The Apache connector connects, takes the body from its client, then sends the request and
// waits its 2 s from there: a request that arrives late on its connection is still awaited.
TEST_F(GatedServerTest, ARequestSentLateOnItsConnectionIsJudged) {
  Tuning tuning;
  tuning.answer_deadline = 100ms;
  Start(tuning);
  const int fd = Connect(config_.SocketPath);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(150ms);  // the client's upload, longer than the deadline
  auto req = Request();
  req.id = "late";
  const std::string f = RequestFrame(0, req.Marshal());
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  auto r = ReadResponse(fd);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ALLOW, "late"));
}

// While one client address keeps every thread busy with slow requests and more of them queued,
// a request from another address is judged without waiting for that queue: addresses take turns,
// and with four threads or more one address never holds them all. An IPv6 client counts by its
// /64 and an IPv4-mapped address as the IPv4 one, so a client cannot take more by varying its
// address.
TEST_F(GatedServerTest, OneAddressCannotHoldUpAnother) {
  struct Case {
    std::string name;
    size_t workers;
    std::vector<std::string> flood;  // addresses the slow requests come from, in turn
    int releases;                    // slow requests let go before the other must be judged
  };
  const Case cases[] = {
      {"two threads: turns", 2, {"198.51.100.1"}, 2},
      {"four threads: one kept for others", 4, {"198.51.100.1"}, 0},
      {"one IPv6 /64", 4, {"2001:db8:0:1::a", "2001:db8:0:1:ffff::b"}, 0},
      {"IPv4 and IPv4-mapped", 4, {"198.51.100.1", "::ffff:198.51.100.1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gated_ = std::make_shared<GatedRules>();
    gate_.open = false;
    gate_.accepted = 0;
    Tuning tuning;
    tuning.workers = c.workers;
    tuning.on_accept = [this] { gate_.Pass(); };
    Start(tuning);
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      fds.push_back(Send("held-" + std::to_string(i), c.flood[i % c.flood.size()]));
    }
    fds.push_back(Send("other", "203.0.113.9"));
    // A last connection that sends nothing: once it is accepted, all of the above are queued.
    const int last = Connect(config_.SocketPath);
    gate_.Open();
    ASSERT_TRUE(gate_.WaitAccepted(10));
    gated_->Release(c.releases);
    EXPECT_TRUE(gated_->WaitEntered("other"))
        << "judged so far: " << testing::PrintToString(gated_->Entered());
    gated_->Release(1000);
    for (int fd : fds) {
      auto r = ReadResponse(fd);
      close(fd);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->action, Action::ALLOW);
    }
    close(last);
    server_->Stop();
    server_.reset();
  }
}

// A listener that the event loop cannot watch (at start, or again after a failed accept paused
// it) is logged and retried: it does not stop accepting in silence.
TEST_F(ServerTest, AListenerThatCannotBeWatchedIsRetried) {
  ResetLogSamplingForTest();
  std::mutex mu;
  std::map<std::string, std::deque<int>, std::less<>> faults;  // errnos to fail calls with
  faults["epoll_ctl"] = {ENOMEM, ENOMEM};                      // both listeners at start
  Tuning tuning;
  tuning.listener_fault = [&](std::string_view call) {
    std::lock_guard l(mu);
    auto it = faults.find(call);
    if (it == faults.end() || it->second.empty()) return 0;
    const int err = it->second.front();
    it->second.pop_front();
    return err;
  };
  server_ = NewServer(config_, verdict_, rules_, yaml_, limiter_, uam_, challenge_, tuning);
  ASSERT_TRUE(server_->Start());
  auto r = Exchange(Request());
  ASSERT_TRUE(r) << "no answer after a failed registration at start";
  EXPECT_EQ(r->action, Action::ENGINE_OFF);

  // Out of descriptors: the accept fails and pauses the listener, whose registration after the
  // pause fails too.
  {
    std::lock_guard l(mu);
    faults["accept"] = {EMFILE};
    faults["epoll_ctl"] = {ENOMEM};
  }
  r = Exchange(Request());
  ASSERT_TRUE(r) << "no answer after a failed registration";
  EXPECT_EQ(r->action, Action::ENGINE_OFF);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(faults["accept"].empty() && faults["epoll_ctl"].empty());
  }
  const std::string log = ReadLog();
  for (const char* line :
       {"ERROR: failed to accept verdict connection: listener not watched, retrying: epoll_ctl: "
        "cannot allocate memory",
        "ERROR: failed to accept list connection: listener not watched, retrying: epoll_ctl: "
        "cannot allocate memory",
        "ERROR: failed to accept verdict connection: accept: too many open files"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ServerTest, IpCategoryExchange) {
  StartServer();
  auto ask = [&](const std::string& payload) -> std::optional<msgmodsec::SearchIPResponse> {
    const int fd = Connect(config_.IpListSockPath);
    std::string f{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
    f += payload;
    EXPECT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    unsigned char h[2];
    if (!ReadN(fd, reinterpret_cast<char*>(h), 2)) {
      close(fd);
      return std::nullopt;
    }
    std::string body((size_t{h[0]} << 8) | h[1], '\0');
    EXPECT_TRUE(ReadN(fd, body.data(), body.size()));
    close(fd);
    msgmodsec::SearchIPResponse resp;
    EXPECT_TRUE(resp.Unmarshal(body));
    return resp;
  };
  msgmodsec::SearchIPRequest req;
  req.Ips = {"10.0.0.1", "10.0.0.2"};
  auto resp = ask(req.Marshal());
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Ips.size(), 2u);
  EXPECT_EQ(resp->Ips[1].Ip, "10.0.0.2");
  EXPECT_EQ(resp->Error, "");

  verdict_->match_error = Error("lookup timed out");
  resp = ask(req.Marshal());
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->Ips.empty());
  EXPECT_EQ(resp->Error, "lookup timed out");

  // An answer too large for one frame becomes an error the client sees.
  req.Ips.assign(4000, "203.0.113.250");
  verdict_->match_error.reset();
  resp = ask(req.Marshal());
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->Ips.empty());
  EXPECT_NE(resp->Error.find("answer too large"), std::string::npos) << resp->Error;

  // An undecodable query gets no answer.
  EXPECT_FALSE(ask("\x08"s));
  EXPECT_NE(ReadLog().find("ERROR: failed to unmarshal: proto: wrong wireType = 0 for field Ips"),
            std::string::npos);
}

}  // namespace
}  // namespace vigil::server
