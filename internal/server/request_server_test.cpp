#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/server/server.h"
#include "internal/stat/stat.h"

namespace vigil::server {
namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::filesystem::path g_dir;
std::string g_log;

// One errors log for the whole binary, at TRACE, read back by the tests.
class LogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_dir = std::filesystem::temp_directory_path() / ("vigil-server-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    g_log = (g_dir / "errors.log").string();
    ASSERT_TRUE(logging::LogInitialize("trace", false, (g_dir / "access.log").string(), g_log));
    stat::Stop();  // a collector that records nothing
  }
  void TearDown() override { std::filesystem::remove_all(g_dir); }
};
const auto* const kEnv = testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string ReadLog() {
  std::ifstream in(g_log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- fakes -----------------------------------------------------------------------------------

struct FakeVerdict : verdict::Service {
  std::optional<Response> verdict;
  std::optional<Error> verdict_error;
  std::optional<Error> match_error;
  std::atomic<int> verdict_calls{0};
  std::atomic<int> stops{0};
  void Stop() override { ++stops; }
  Result<std::optional<Response>> GetVerdict(const msgmodsec::RequestPhase&) override {
    ++verdict_calls;
    if (verdict_error) return Fail(*verdict_error);
    return verdict;
  }
  Result<std::vector<msgmodsec::SearchIPResponse_FoundIP>> MatchIP(
      const std::vector<std::string>& ips, bool, int32_t) override {
    if (match_error) return Fail(*match_error);
    std::vector<msgmodsec::SearchIPResponse_FoundIP> out;
    for (const auto& ip : ips) out.push_back({ip, msgmodsec::IpCategory::CATEGORY_BLACK});
    return out;
  }
};

struct Sync {
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  void Closed() {
    std::lock_guard l(mu);
    ++closed;
    cv.notify_all();
  }
  bool WaitClosed(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return closed >= n; });
  }
};

struct FakeTx : modsecurity::Transaction {
  FakeTx(bool off, Sync* s) : off(off), sync(s) {}
  bool IsRuleEngineOff() const override { return off; }
  void Close() override { sync->Closed(); }
  bool off;
  Sync* sync;
};

struct FakeRules : modsecurity::RulesChecker {
  bool initialised = false;
  bool engine_off = false;
  std::optional<Error> init_error;
  std::optional<Error> process_error;
  std::atomic<bool> out_of_memory{false};
  std::optional<Response> answer;
  std::atomic<int> log_calls{0};
  std::atomic<int> transactions{0};
  Sync sync;
  Status Init(const std::string&) override {
    if (init_error) return Fail(*init_error);
    initialised = true;
    return {};
  }
  void Close() override { initialised = false; }
  Status ClosePersistentStorage() override { return {}; }
  std::unique_ptr<modsecurity::Transaction> NewTransactionWithID(const std::string&) override {
    if (!initialised) return nullptr;
    ++transactions;
    return std::make_unique<FakeTx>(engine_off, &sync);
  }
  Result<std::optional<Response>> ProcessRequest(const msgmodsec::RequestPhase&,
                                                 modsecurity::Transaction*,
                                                 const modsecurity::Peer& peer) override {
    EXPECT_TRUE(peer.known);
    if (out_of_memory) throw std::bad_alloc();
    if (process_error) return Fail(*process_error);
    return answer;
  }
  Result<std::optional<Response>> ProcessLog(const msgmodsec::LogPhase&,
                                             modsecurity::Transaction*) override {
    ++log_calls;
    return std::nullopt;
  }
};

struct FakeYaml : yamlrules::Engine {
  yamlrules::StageDecision decision;
  void Reload() override {}
  yamlrules::StageDecision Evaluate(const msgmodsec::RequestPhase&) override { return decision; }
};

struct FakeLimiter : l7prot::Limiter {
  l7prot::Result match;
  std::optional<Error> match_error;
  l7prot::Result peek;
  std::atomic<int> matches{0};
  std::atomic<int> peeks{0};
  vigil::Result<l7prot::Result> Match(const wraps::WrappedRequest&) override {
    ++matches;
    if (match_error) return Fail(*match_error);
    return match;
  }
  l7prot::Result PeekAction(const wraps::WrappedRequest&) override {
    ++peeks;
    return peek;
  }
};

struct FakeUam : uam::Server {
  bool enabled = true;
  uam::MatchResult result;
  std::vector<std::string> targets;
  std::vector<int64_t> hits;
  Status Start() override { return {}; }
  void Stop() override {}
  bool IsEnabled() override { return enabled; }
  uam::MatchResult MatchRequest(std::string_view, const std::vector<std::string>& t) override {
    targets = t;
    return result;
  }
  void RecordHit(int64_t id) override { hits.push_back(id); }
};

struct FakeChallenge : splash::Component {
  bool cookie = false;
  bool check = false;
  std::string target;
  splash::ProcessResult result;
  std::vector<int64_t> ttls;
  splash::CookieKind CheckCookie(const wraps::WrappedRequest&) override {
    return cookie ? splash::CookieKind::kTrusted : splash::CookieKind::kNone;
  }
  bool IsCheckRequest(const wraps::WrappedRequest&) override { return check; }
  std::string CheckRequestTarget(const wraps::WrappedRequest&) override { return target; }
  splash::ProcessResult Process(const wraps::WrappedRequest&, bool captcha, int64_t ttl,
                                bool) override {
    EXPECT_FALSE(captcha);
    ttls.push_back(ttl);
    return result;
  }
};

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

msgmodsec::RequestPhase Request() {
  msgmodsec::RequestPhase r;
  r.id = "req-7";
  r.client_address = "192.0.2.5";
  r.server_port = 80;
  r.unparsed_uri = "/index.php";
  r.request_host = "shop.example";
  r.body = "";
  r.filename = "/var/www/index.php";
  r.location_name = "\\.php$";
  r.location_is_re = true;
  return r;
}

class ServerTest : public testing::Test {
 public:
  void SetUp() override {
    static int n = 0;
    dir_ = g_dir / ("t" + std::to_string(++n));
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

Response Make(Action a, std::string id = "", std::vector<msgmodsec::Header> headers = {},
              std::string cookie = "") {
  Response r;
  r.action = a;
  r.id = std::move(id);
  r.headers = std::move(headers);
  r.splash_cookie = std::move(cookie);
  return r;
}

TEST_F(ServerTest, PortSkipOnlyOutsideRuleEngineMode) {
  StartServer();
  auto req = Request();
  req.server_port = 8080;
  auto r = Exchange(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Make(Action::ALLOW, "req-7"));
  EXPECT_EQ(limiter_->matches.load(), 0);
  EXPECT_NE(ReadLog().find("processing skipped for port: 8080"), std::string::npos);
  server_->Stop();
  server_.reset();

  config_.TessarkMode = true;
  StartServer();
  r = Exchange(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::ENGINE_OFF);  // went through the stages; no engine answer
  EXPECT_EQ(limiter_->matches.load(), 1);
}

TEST_F(ServerTest, AnswerFieldsPerPath) {
  const std::vector<msgmodsec::Header> vh = {{"X-Verdict", "1"}};
  struct Case {
    std::string name;
    std::function<void(ServerTest&)> setup;
    Response want;
    int transactions;
  };
  const Case cases[] = {
      {"blocking verdict is sent as built, empty id",
       [&](ServerTest& t) { t.verdict_->verdict = Make(Action::BLACK_DENY, "", vh); },
       Make(Action::BLACK_DENY, "", vh), 0},
      {"WHITE still goes through the engine",
       [&](ServerTest& t) {
         t.verdict_->verdict = Make(Action::WHITE, "", vh, "qxsplashchk=u");
         t.rules_->answer = Make(Action::ALLOW, "req-7");
       },
       Make(Action::ALLOW, "req-7", vh, "qxsplashchk=u"), 1},
      {"engine cookie wins over the verdict's",
       [&](ServerTest& t) {
         t.verdict_->verdict = Make(Action::WHITE, "", vh, "qxsplashchk=u");
         t.rules_->answer = Make(Action::DROP, "req-7", {{"X-Own", "1"}}, "own=1");
       },
       Make(Action::DROP, "req-7", vh, "own=1"), 1},
      {"YAML skip gives the verdict's headers, no cookie",
       [&](ServerTest& t) {
         t.yaml_->decision.SkipTessark = true;
         t.verdict_->verdict = Make(Action::ALLOW, "", vh, "qxsplashchk=u");
       },
       Make(Action::ENGINE_OFF, "req-7", vh), 0},
      {"engine off by its own configuration",
       [&](ServerTest& t) {
         t.verdict_->verdict = Make(Action::ALLOW, "", vh);
         t.rules_->engine_off = true;
       },
       Make(Action::ENGINE_OFF, "req-7"), 1},
      {"engine gave no answer", [&](ServerTest& t) { t.rules_->answer.reset(); },
       Make(Action::ENGINE_OFF, "req-7"), 1},
  };
  config_.TessarkMode = true;
  config_.EdgeveilEnabled = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verdict_ = std::make_shared<FakeVerdict>();
    rules_ = std::make_shared<FakeRules>();
    yaml_ = std::make_shared<FakeYaml>();
    c.setup(*this);
    StartServer();
    int fd;
    auto r = Exchange(RequestFrame(0, Request().Marshal()), &fd);
    if (r && msgmodsec::IsPassAction(r->action) && c.transactions > 0) {
      msgmodsec::LogPhase log;
      log.id = "req-7";
      log.body = "";
      const std::string f = RequestFrame(1, log.Marshal());
      ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    }
    EXPECT_TRUE(WaitEof(fd));
    close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(rules_->transactions.load(), c.transactions);
    if (c.transactions > 0) {
      EXPECT_TRUE(rules_->sync.WaitClosed(c.transactions));
    }
    EXPECT_EQ(rules_->log_calls.load(),
              (r->action == Action::ALLOW || r->action == Action::WHITE) && !rules_->engine_off &&
                      c.transactions > 0
                  ? 1
                  : 0);
    server_->Stop();
    server_.reset();
  }
}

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

TEST_F(ServerTest, Gates) {
  config_.TessarkMode = true;
  const splash::ProcessResult page{Make(Action::SPLASH, "", {{"Content-Type", "text/html"}}),
                                   std::nullopt};
  struct Case {
    std::string name;
    std::function<void(ServerTest&)> setup;
    Response want;
    int matches, peeks;
    std::vector<int64_t> ttls;
    std::vector<int64_t> hits;
  };
  const Case cases[] = {
      {"not applicable and no check request: untouched",
       [](ServerTest&) {},
       Make(Action::ENGINE_OFF, "req-7"),
       0,
       0,
       {},
       {}},
      {"allow",
       [](ServerTest& t) { t.limiter_->match.Action = l7prot::Action::kAllow; },
       Make(Action::ALLOW, "req-7"),
       1,
       0,
       {},
       {}},
      {"deny",
       [](ServerTest& t) { t.limiter_->match.Action = l7prot::Action::kDeny; },
       Make(Action::DENY, "req-7"),
       1,
       0,
       {},
       {}},
      {"splash with a one-minute frame",
       [&](ServerTest& t) {
         t.limiter_->match = {l7prot::Action::kSplash, std::chrono::seconds(60) + 500ms, 4};
         t.challenge_->result = page;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       1,
       0,
       {60},
       {}},
      {"splash with a valid cookie goes on",
       [&](ServerTest& t) {
         t.limiter_->match.Action = l7prot::Action::kSplash;
         t.challenge_->cookie = true;
         t.challenge_->result = page;
       },
       Make(Action::ENGINE_OFF, "req-7"),
       1,
       0,
       {},
       {}},
      {"limiter failure continues",
       [](ServerTest& t) { t.limiter_->match_error = Error("invalid IP"); },
       Make(Action::ENGINE_OFF, "req-7"),
       1,
       0,
       {},
       {}},
      {"check request is counted; a limit it does not exceed lets it on to attack mode",
       [&](ServerTest& t) {
         t.challenge_->check = true;
         t.challenge_->target = "/from?page";
         t.limiter_->peek.Action = l7prot::Action::kDeny;
         t.uam_->result = {true, 9, 300};
         t.challenge_->result = {Make(Action::SPLASH_PASS), std::nullopt};
       },
       Make(Action::SPLASH_PASS, "req-7"),
       1,
       1,
       {300},
       {}},
      {"check request under a challenge limit is judged, offering lifetime 0",
       [&](ServerTest& t) {
         t.challenge_->check = true;
         t.limiter_->peek.Action = l7prot::Action::kSplash;
         t.challenge_->result = page;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       1,
       1,
       {0},
       {}},
      {"attack mode match records a hit on SPLASH",
       [&](ServerTest& t) {
         t.uam_->result = {true, 12, 0};
         t.challenge_->result = page;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       1,
       0,
       {0},
       {12}},
      {"attack mode disabled never answers",
       [&](ServerTest& t) {
         t.uam_->enabled = false;
         t.uam_->result = {true, 12, 0};
       },
       Make(Action::ENGINE_OFF, "req-7"),
       1,
       0,
       {},
       {}},
      {"challenge failure answers ENGINE_OFF with the id only",
       [&](ServerTest& t) {
         t.uam_->result = {true, 12, 0};
         t.challenge_->result = {Make(Action::SPLASH, "x", {{"a", "b"}}), Error("template gone")};
       },
       Make(Action::ENGINE_OFF, "req-7"),
       1,
       0,
       {0},
       {}},
      {"failed validation keeps the component's answer",
       [&](ServerTest& t) {
         t.uam_->result = {true, 12, 0};
         t.challenge_->result = {Make(Action::NOTFOUND),
                                 Error("wrong answer", ErrorKind::kValidation)};
       },
       Make(Action::NOTFOUND, "req-7"),
       1,
       0,
       {0},
       {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    limiter_ = std::make_shared<FakeLimiter>();
    uam_ = std::make_shared<FakeUam>();
    challenge_ = std::make_shared<FakeChallenge>();
    c.setup(*this);
    StartServer();
    auto req = Request();
    if (i == 0) req.filename = "/var/www/style.css";
    auto r = Exchange(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(limiter_->matches.load(), c.matches);
    EXPECT_EQ(limiter_->peeks.load(), c.peeks);
    EXPECT_EQ(challenge_->ttls, c.ttls);
    EXPECT_EQ(uam_->hits, c.hits);
    if (c.name.starts_with("check request is counted")) {
      EXPECT_EQ(uam_->targets, (std::vector<std::string>{"/index.php", "/from?page"}));
    }
    server_->Stop();
    server_.reset();
  }
  EXPECT_NE(ReadLog().find("WARNING: uam: splash error: template gone"), std::string::npos);
  EXPECT_NE(ReadLog().find("INFO: uam: 192.0.2.5: splash challenge was not passed: wrong answer"),
            std::string::npos);
}

// The gates with the real challenge component. Only the cookie of a solved challenge clears a
// gate that asks for the challenge: the untrusted cookie anyone gets without solving (from the
// check path, or from a whitelisted domain) does not, nor does a forged, expired or kind-flipped
// cookie, one of another client, or a giant Cookie header.
TEST_F(ServerTest, GatesAreClearedOnlyByASolvedChallenge) {
  const auto assets = dir_ / "assets";
  std::filesystem::create_directories(assets / "src");
  std::ofstream(assets / "src" / "index.html")
      << "/* file-include:style.css */<!-- file-include:spinner.html -->"
         "page _time_stamp_ _cookie_ttl_/* file-include:script.js */";
  for (const char* f : {"style.css", "script.js", "spinner.html"}) {
    std::ofstream(assets / "src" / f) << "";
  }
  auto component = std::make_shared<splash::Splash>();
  splash::Settings settings;
  settings.check_path = "/z8check";
  settings.trusted_key = "tk";
  settings.untrusted_key = "uk";
  settings.static_assets_path = assets.string();
  settings.default_cookie_ttl = 3600;
  ASSERT_TRUE(component->Init(settings));
  config_.TessarkMode = true;
  server_ = NewServer(config_, verdict_, rules_, yaml_, limiter_, uam_, component);
  ASSERT_TRUE(server_->Start());

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto value = [&](std::string_view ip, std::string_view ua, bool trusted, int64_t ttl) {
    const std::string text =
        splash::CookieText(ip, ua, trusted ? "tk" : "uk", "", ttl, trusted, false, now);
    return text.substr(12, text.find(';') - 12);
  };
  const std::string solved = value("192.0.2.5", "UA/1", true, 600);
  std::string forged = solved;
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::string cookie;  // the Cookie header
    bool passes;
  };
  const Case cases[] = {
      {"solved challenge", "qxsplashchk=" + solved, true},
      {"untrusted", "qxsplashchk=" + value("192.0.2.5", "UA/1", false, 600), false},
      {"kind flipped", "qxsplashchk=" + solved.substr(0, solved.size() - 1) + "0", false},
      {"forged", "qxsplashchk=" + forged, false},
      {"expired", "qxsplashchk=" + value("192.0.2.5", "UA/1", true, -10), false},
      {"another IP", "qxsplashchk=" + value("192.0.2.6", "UA/1", true, 600), false},
      {"another User-Agent", "qxsplashchk=" + value("192.0.2.5", "UA/2", true, 600), false},
      {"giant Cookie header", "a=" + std::string(200000, 'x') + "; qxsplashchk=" + forged, false},
  };
  auto request = [](std::string uri, std::string cookie) {
    auto req = Request();
    req.scheme = "https";
    req.unparsed_uri = std::move(uri);
    req.headers = {{"User-Agent", "UA/1"}};
    if (!cookie.empty()) req.headers.push_back({"Cookie", std::move(cookie)});
    return req;
  };
  for (const bool attack_mode : {true, false}) {
    uam_->enabled = attack_mode;
    uam_->result = {attack_mode, 12, 900};
    limiter_->match = {attack_mode ? l7prot::Action::kContinue : l7prot::Action::kSplash, 60s, 3};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(attack_mode ? "attack mode: " : "rate limit: ") + c.name);
      auto r = Exchange(request("/index.php", c.cookie));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->action, c.passes ? Action::ENGINE_OFF : Action::SPLASH);
      EXPECT_EQ(r->id, "req-7");
    }
  }

  // A check request is counted like any other request: a limit that denies applies to it, and
  // only under the challenge action is it judged (a bare one fails).
  uam_->enabled = false;
  struct Check {
    std::string name;
    l7prot::Action match, peek;
    Action want;
  };
  const Check checks[] = {
      {"deny", l7prot::Action::kDeny, l7prot::Action::kDeny, Action::DENY},
      {"allow", l7prot::Action::kAllow, l7prot::Action::kAllow, Action::ALLOW},
      {"exceeded challenge", l7prot::Action::kSplash, l7prot::Action::kSplash, Action::NOTFOUND},
      {"challenge not exceeded", l7prot::Action::kContinue, l7prot::Action::kSplash,
       Action::NOTFOUND},
      {"deny not exceeded", l7prot::Action::kContinue, l7prot::Action::kDeny, Action::ENGINE_OFF},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    const int before = limiter_->matches.load();
    limiter_->match = {c.match, 60s, 3};
    limiter_->peek = {c.peek, 60s, 3};
    auto r = Exchange(request("/z8check/", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, c.want);
    EXPECT_EQ(limiter_->matches.load(), before + 1);
  }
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
