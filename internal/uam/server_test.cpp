/*
 * Drives the attack-mode service from two sides: raw HTTP text goes in through its Unix socket,
 * while IsEnabled, MatchRequest and RecordHit are called directly, so a change made on one side
 * can be checked on the other. The helpers build on each other: Get and Send compose a request,
 * and Exchange dials, sends it and reads until the server closes. Tests that open the database
 * themselves do so after Stop. The load tests change the descriptor limit of the whole process and
 * have to put it back. The last two tests leave the server out and exercise flush-period parsing
 * and the counter cache alone.
 */
#include "internal/uam/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/uam/counter_cache.h"
#include "internal/uam/store.h"
#include "internal/uam/testing/fake_store.h"
#include "internal/uam/testing/log_env.h"
#include "tests/faults/alloc_faults.h"

namespace vigil::uam {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connected client socket, or -1.
int Dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field holds leaves the final zero of the zeroed address
  // in place, so the path is terminated even when it had to be cut.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // For a Unix stream socket this succeeds once the connection is queued in the listen backlog,
  // before the server accepts it. The accept-failure and flood tests depend on that.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. It gives up silently when the peer has
// closed, leaving the caller to judge by what it reads back; MSG_NOSIGNAL keeps such a close from
// killing the test process with SIGPIPE.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes, `until` appears, or ten seconds pass.
std::string ReadFrom(int fd, std::string_view until = "") {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait bounds each round to 100 ms, so the deadline is still checked while the peer
    // is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The search covers everything read so far, so a marker split across two reads is found. The
    // result may run on past the marker.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// The read ends when the server closes, so a request should ask for Connection: close; on a
// kept-alive connection this would wait for the idle timeout or the read deadline.
std::string Exchange(const std::string& path, const std::string& request) {
  const int fd = Dial(path);
  if (fd < 0) return "<no connection>";
  SendAll(fd, request);
  std::string out = ReadFrom(fd);
  ::close(fd);
  return out;
}

std::string Get(const std::string& path, const std::string& target, std::string method = "GET") {
  return Exchange(path,
                  method + " " + target + " HTTP/1.1\r\nHost: uam\r\nConnection: close\r\n\r\n");
}

// Carries the two X-Kelvar headers along with the JSON body, which Get does not send.
// Content-Length is taken from the body, so the server knows where the request ends.
std::string Send(const std::string& path, const std::string& method, const std::string& target,
                 const std::string& body) {
  return Exchange(path, method + " " + target +
                            " HTTP/1.1\r\nHost: uam\r\nConnection: close\r\nX-Kelvar-Caller: "
                            "admin\r\nX-Kelvar-Domain-Owned: yes\r\nContent-Type: "
                            "application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

class UamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("s");
    data_ = dir_ + "/data";
    fs::create_directories(data_);
    // The parent directories are deliberately not created here: in tests that do not make them,
    // Start has to. The data directory does have to exist, as the first case of StartFailures
    // shows.
    sock_ = dir_ + "/run/agent/uam.sock";
  }
  std::shared_ptr<Server> Make(ServerOptions o = {}) {
    // Zero would make Start fall back to the KVZ_UAM_FLUSH_PERIOD variable. An hour keeps the
    // periodic flush out of a test's way, so stored hits come from the flush at Stop.
    if (o.flush_every.count() == 0) o.flush_every = 1h;
    return NewWithOptions(sock_, data_, o);
  }
  std::string dir_, data_, sock_;
};

TEST_F(UamServerTest, ServesOnAPrivateSocket) {
  fs::create_directories(fs::path(sock_).parent_path());
  // An ordinary file at the socket path would make bind fail with "address in use" if Start did
  // not remove it first.
  std::ofstream(sock_) << "left over";
  auto srv = Make();
  // Taken before Start so that the check is on the increase by one, whatever total earlier tests
  // left behind.
  const int reports = testing::Stats().enabled_reports;
  ASSERT_TRUE(srv->Start());
  EXPECT_EQ(testing::Stats().enabled_reports, reports + 1);  // the stored switch, for the gauge
  EXPECT_FALSE(testing::Stats().enabled);
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string r = Get(sock_, "/uam/v1/health");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"ok\":true}\n")) << r;
  r = Get(sock_, "/uam/v1/health", "HEAD");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  // A HEAD answer stops at the blank line that ends the headers; the JSON body of the GET above
  // must not follow.
  EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
  r = Get(sock_, "/uam/v1/rules", "PUT");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 405 ")) << r;
  EXPECT_NE(r.find("Allow: GET, HEAD, POST\r\n"), std::string::npos) << r;

  // A body over the read limit is cut off and refused; the service keeps serving.
  r = Send(sock_, "PUT", "/uam/v1/service/settings",
           "{\"enabled\":true,\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
  // The padding alone is 2 MiB and the server keeps only the first MiB, so the cut falls inside
  // the "pad" string and the JSON never closes. The rest is still read off the socket, which lets
  // the client finish sending and get its 400.
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r.substr(0, 200);
  EXPECT_NE(r.find("{\"code\":\"validation_failed\",\"message\":\"request body must be a JSON "
                   "object\"}\n"),
            std::string::npos);
  r = Send(sock_, "PUT", "/uam/v1/service/settings", R"({"enabled":true})");
  EXPECT_TRUE(r.ends_with("{\"enabled\":true}\n")) << r;
  // What the HTTP server refuses itself leaves nothing behind.
  r = Exchange(sock_, "GARBAGE\r\n\r\n");
  // The HTTP library may answer a malformed request or simply drop the connection, so an empty
  // reply passes as well.
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ") || r.empty()) << r;
  r = Exchange(sock_, "GET /uam/v1/health HTTP/1.1\r\nHost: uam\r\nBad Header\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ") || r.empty()) << r;
  // Requests on one kept-alive connection each get their answer.
  const int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  // Without Connection: close the socket stays open after the answer, so both reads stop at the
  // end of the expected body instead of waiting for a close.
  SendAll(fd, "GET /uam/v1/health HTTP/1.1\r\nHost: uam\r\n\r\n");
  EXPECT_NE(ReadFrom(fd, "{\"ok\":true}\n").find("200 OK"), std::string::npos);
  SendAll(fd, "GET /uam/v1/service/settings HTTP/1.1\r\nHost: uam\r\n\r\n");
  EXPECT_NE(ReadFrom(fd, "}\n").find("{\"enabled\":true}"), std::string::npos);
  ::close(fd);

  testing::ClearLog();
  srv->Stop();
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_NE(testing::ReadLog().find("INFO: uam: server stopped"), std::string::npos);
  // Finding no timeout here means the count of open requests returned to zero after everything
  // above, refused requests included. One left over would make Stop wait out its grace period and
  // log this line.
  EXPECT_EQ(testing::ReadLog().find("graceful shutdown timed out"), std::string::npos);
  EXPECT_EQ(Dial(sock_), -1);
  // The switch survives in the file.
  auto store = OpenStore(data_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Settings()->Enabled, true);
}

TEST_F(UamServerTest, StartFailures) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string data, sock, want;
  };
  const std::string file = dir_ + "/a-file";
  std::ofstream(file) << "x";
  const std::string long_sock = dir_ + "/" + std::string(120, 's');
  // Ordered roughly by how far Start gets. The long name has 120 characters, more than a Unix
  // socket address holds, yet it is a valid file name, so stale removal passes and the bind step
  // refuses it. For the full directory unlink fails first, but the rmdir error is the one
  // reported, hence "directory not empty".
  const Case cases[] = {
      {"missing data dir", [] {}, dir_ + "/nodata", sock_, "uam: ping sqlite db: "},
      {"socket path under a file", [] {}, data_, file + "/uam.sock",
       "uam: failed to remove stale socket " + file + "/uam.sock: remove " + file +
           "/uam.sock: not a directory"},
      {"socket path too long", [] {}, data_, long_sock,
       "uam: failed to create listening socket on " + long_sock +
           ": bind socket: invalid argument"},
      {"stale path is a full directory", [this] { fs::create_directories(dir_ + "/full.sock/x"); },
       data_, dir_ + "/full.sock",
       "uam: failed to remove stale socket " + dir_ + "/full.sock: remove " + dir_ +
           "/full.sock: directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto srv = NewWithOptions(c.sock, c.data, {});
    auto st = srv->Start();
    ASSERT_FALSE(st);
    // Only the beginning is compared, because the database library's own words follow the prefix
    // in the first case.
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    srv->Stop();  // safe after a failed start
  }
  // The store was closed again: the file opens at once.
  auto store = OpenStore(data_);
  EXPECT_TRUE(store);
  // An empty directory left at the socket path is removed like a file.
  fs::create_directories(dir_ + "/empty.sock");
  // unlink cannot remove a directory, so this start succeeds only through the rmdir that
  // RemoveStale tries next.
  auto srv = NewWithOptions(dir_ + "/empty.sock", data_, {});
  ASSERT_TRUE(srv->Start());
  srv->Stop();
}

// A file put in the socket's place while it served (another daemon's socket) is not the
// server's to remove.
TEST_F(UamServerTest, StopLeavesAFileThatReplacedItsSocket) {
  auto srv = Make();
  ASSERT_TRUE(srv->Start());
  std::ofstream(dir_ + "/other") << "theirs";
  // The rename swaps the file under the path in one step while the server still listens on its old
  // socket. Stop compares the file's identity with the one recorded after bind, not just the path.
  fs::rename(dir_ + "/other", sock_);
  srv->Stop();
  EXPECT_TRUE(fs::exists(sock_));
}

TEST_F(UamServerTest, StopWithoutStartTouchesNothing) {
  fs::create_directories(fs::path(sock_).parent_path());
  std::ofstream(sock_) << "x";
  testing::ClearLog();
  {
    // The inner scope runs the destructor before the log is read, so a second Stop from there
    // would show up in it.
    auto srv = Make();
    srv->Stop();
  }
  EXPECT_TRUE(fs::exists(sock_));
  EXPECT_FALSE(fs::exists(data_ + "/uam.db"));
  const std::string log = testing::ReadLog();
  EXPECT_NE(log.find("INFO: uam: server stopped"), std::string::npos);
  // The first and the last occurrence being the same means the line was logged exactly once.
  EXPECT_EQ(log.find("server stopped"), log.rfind("server stopped"));
}

TEST_F(UamServerTest, HitsRecordedBeforeStopAreStored) {
  auto srv = Make();
  ASSERT_TRUE(srv->Start());
  std::string r = Send(sock_, "PUT", "/uam/v1/service/settings", R"({"enabled":true})");
  r = Send(sock_, "POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"30m"})");
  ASSERT_NE(r.find("\"id\":1"), std::string::npos) << r;
  EXPECT_TRUE(srv->IsEnabled());
  MatchResult m = srv->MatchRequest("a.test", {"/x"});
  EXPECT_TRUE(m.Matched);
  // The TTL is given as "30m" and comes out in seconds: 30 * 60 = 1800.
  EXPECT_EQ(m.CookieTTL, 1800);
  for (int i = 0; i < 3; ++i) srv->RecordHit(1);
  srv->Stop();
  // Stop stops the counter cache but does not free it, so this call still reaches a live object.
  // The total read back below stays at 3, not 4.
  srv->RecordHit(1);  // after Stop: not written, no crash
  EXPECT_FALSE(srv->IsEnabled());

  auto store = OpenStore(data_);
  ASSERT_TRUE(store);
  auto counters = (*store)->CountersRules({}, 1h);
  ASSERT_TRUE(counters);
  ASSERT_EQ(counters->size(), 1u);
  EXPECT_EQ((*counters)[0].Hits, 3u);
}

// No waiting is needed between a change and its check: the store wrapper rebuilds the matching
// snapshot before the write returns, and Send returns only after the answer has been read.
TEST_F(UamServerTest, ChangesThroughTheApiApplyFromTheNextRequest) {
  auto srv = Make();
  ASSERT_TRUE(srv->Start());
  EXPECT_FALSE(srv->IsEnabled());
  Send(sock_, "PUT", "/uam/v1/service/settings", R"({"enabled":true})");
  EXPECT_TRUE(srv->IsEnabled());
  // The switch is on but no rule exists yet, so nothing can match.
  EXPECT_FALSE(srv->MatchRequest("a.test", {"/login"}).Matched);
  Send(
      sock_, "POST", "/uam/v1/rules",
      R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":"include","matchers":[{"value":"/login","condition":"prefix"}]}})");
  EXPECT_EQ(srv->MatchRequest("a.test", {"/login"}).RuleID, 1);
  EXPECT_FALSE(srv->MatchRequest("a.test", {"/"}).Matched);
  // A null "paths" clears the path condition, so the rule that covered only /login now covers "/"
  // too.
  Send(sock_, "PATCH", "/uam/v1/rules/1", R"({"paths":null})");
  EXPECT_TRUE(srv->MatchRequest("a.test", {"/"}).Matched);
  Send(sock_, "PATCH", "/uam/v1/rules/1", R"({"active":false})");
  EXPECT_FALSE(srv->MatchRequest("a.test", {"/"}).Matched);
  Send(sock_, "POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"2h"})");
  // Rule 1 is inactive by now, so the match must come from the new rule 2, whose 2h is 7200
  // seconds; rule 1 would have given 3600.
  EXPECT_EQ(srv->MatchRequest("a.test", {"/"}).CookieTTL, 7200);
  Exchange(sock_,
           "DELETE /uam/v1/rules/2 HTTP/1.1\r\nHost: uam\r\nConnection: close\r\nX-Kelvar-Caller: "
           "admin\r\nX-Kelvar-Domain-Owned: yes\r\n\r\n");
  // With rule 2 deleted and rule 1 still inactive, no active rule is left.
  EXPECT_FALSE(srv->MatchRequest("a.test", {"/"}).Matched);
  // Rule 1 is made active again first, so that the missing match at the end can only be due to the
  // switch.
  Send(sock_, "PATCH", "/uam/v1/rules/1", R"({"active":true})");
  Send(sock_, "PUT", "/uam/v1/service/settings", R"({"enabled":false})");
  EXPECT_FALSE(srv->IsEnabled());
  EXPECT_FALSE(srv->MatchRequest("a.test", {"/"}).Matched);
  srv->Stop();
}

TEST_F(UamServerTest, StalledRequestIsCutOffAtStop) {
  ServerOptions o;
  // Far below the ten-second idle timeout, so the request is still open when the grace period runs
  // out and Stop has to cut it off.
  o.shutdown_grace = 200ms;
  auto srv = Make(o);
  ASSERT_TRUE(srv->Start());
  const int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  // The interim answer shows that the request is open on the server; the body never comes.
  SendAll(fd,
          "POST /uam/v1/rules HTTP/1.1\r\nHost: uam\r\nExpect: 100-continue\r\nContent-Length: "
          "100\r\n\r\n");
  ASSERT_NE(ReadFrom(fd, "100 Continue").find("100 Continue"), std::string::npos);
  testing::ClearLog();
  srv->Stop();
  EXPECT_NE(testing::ReadLog().find("WARNING: uam: graceful shutdown timed out, forcing close: "
                                    "context deadline exceeded"),
            std::string::npos);
  ReadFrom(fd);  // the connection was closed
  ::close(fd);
}

TEST_F(UamServerTest, AcceptFailuresBackOff) {
  // Nothing of the service may need a descriptor while they are short but the accept: the
  // counter task's first prune is waited for, and the log is read through a descriptor opened
  // before.
  std::mutex mu;
  // The callback below holds references to these locals from the counter task. They are declared
  // before the server so that they outlive it, even when a failed assertion leaves the test early.
  std::condition_variable cv;
  bool pruned = false;
  ServerOptions o;
  o.after_first_prune = [&] {
    std::lock_guard lock(mu);
    pruned = true;
    cv.notify_all();
  };
  auto srv = Make(o);
  ASSERT_TRUE(srv->Start());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return pruned; }));
  }
  testing::ClearLog();
  const int log_fd = ::open(testing::LogPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  // Marks where new output starts. The later pread calls work from this offset plus what was
  // already collected, so each byte is read once.
  const off_t from = ::lseek(log_fd, 0, SEEK_END);
  // Descriptor numbers, not their count, meet the limit: fill every free number up to the
  // highest one in use, so that exactly one stays free below the limit.
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  std::vector<int> fillers;
  for (;;) {
    const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    // open returns the lowest free number, so the first one above the highest means that all gaps
    // are filled. That number is given back for the client to use.
    if (f > highest) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for the client's socket only: the service cannot accept the connection.
  rlimit low = old;
  // The limit is one more than the largest number allowed. With a highest of 12, the fillers take
  // everything up to 12, a limit of 14 still permits 13, the client gets 13, and accept finds
  // nothing left.
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The connection only has to enter the backlog, so the client connects although the server
  // cannot accept it.
  const int fd = Dial(sock_);
  std::string log;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         log.find("retrying in 20ms") == std::string::npos) {
    const ssize_t n = ::pread(log_fd, buf, sizeof(buf), from + static_cast<off_t>(log.size()));
    if (n > 0) {
      log.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The limit and the fillers are put back before the results are checked, so that a failed check
  // does not leave the rest of the process short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int f : fillers) ::close(f);
  ::close(log_fd);
  ASSERT_GE(fd, 0);
  // Each retry waits twice as long as the one before.
  const std::string line =
      "ERROR: uam: http: accept error: accept: too many open files; retrying in ";
  const size_t first = log.find(line + "5ms");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_LT(first, log.find(line + "10ms"));
  EXPECT_LT(log.find(line + "10ms"), log.find(line + "20ms"));
  // With descriptors again, the waiting connection is served.
  SendAll(fd, "GET /uam/v1/health HTTP/1.1\r\nHost: uam\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadFrom(fd).find("{\"ok\":true}"), std::string::npos);
  ::close(fd);
  srv->Stop();
}

// Raises the soft descriptor limit to the hard one for a test that holds many sockets.
class ManyDescriptors {
 public:
  explicit ManyDescriptors(rlim_t want) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit r = old_;
    // Never lowers the limit, and the hard limit caps it. With a soft limit of 1024 and 2712
    // wanted, a hard limit of 4096 gives 2712, while one of 2048 gives 2048 and ok() is false,
    // which makes the test skip.
    r.rlim_cur = std::min(r.rlim_max, std::max(r.rlim_cur, want));
    setrlimit(RLIMIT_NOFILE, &r);
    ok_ = r.rlim_cur >= want;
  }
  ~ManyDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST_F(UamServerTest, SilentFlood) {
  // More than the 1024 connections served at once, so 76 of them have to wait in the backlog until
  // others are dropped.
  constexpr int kSilent = 1100;
  // Client and server ends live in this process, hence two descriptors per connection, with 512
  // spare for everything else.
  ManyDescriptors fds(2 * kSilent + 512);
  if (!fds.ok()) GTEST_SKIP() << "not enough descriptors";
  ServerOptions o;
  // Short enough for the silent connections to be dropped, and their places passed on, well within
  // the ten seconds that the health request below waits for its answer.
  o.idle_timeout = 1s;
  auto srv = Make(o);
  auto started = srv->Start();
  ASSERT_TRUE(started) << started.error().text();
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    const int fd = Dial(sock_);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  // While they sit there, a client still gets its answer: idle connections are dropped.
  EXPECT_NE(Get(sock_, "/uam/v1/health").find("{\"ok\":true}"), std::string::npos);
  for (int fd : silent) ::close(fd);
  // After they left, the service answers as before.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Get(sock_, "/uam/v1/health").find("{\"ok\":true}"), std::string::npos) << i;
  }
  // A new flood does not hold up the stop.
  silent.clear();
  for (int i = 0; i < kSilent; ++i) {
    const int fd = Dial(sock_);
    // A failed dial is tolerated in this round, since only the time Stop takes is being tested.
    if (fd >= 0) silent.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  srv->Stop();
  // Leaves room for the full default grace of five seconds plus some slack. Silent connections
  // never sent a request line, so they do not count as open requests and should not use up that
  // grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  for (int fd : silent) ::close(fd);
}

TEST_F(UamServerTest, ParallelClients) {
  // Just under the 1024 served at once, so all clients can be connected together without waiting
  // for one another.
  constexpr int kClients = 1000;
  ManyDescriptors fds(2 * kClients + 512);  // both ends live in this process
  if (!fds.ok()) GTEST_SKIP() << "not enough descriptors";
  auto srv = Make();
  ASSERT_TRUE(srv->Start());
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = Dial(sock_);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  // Every client has sent its request before any answer is read.
  for (int fd : clients) {
    SendAll(fd, "GET /uam/v1/service/settings HTTP/1.1\r\nHost: uam\r\nConnection: close\r\n\r\n");
  }
  int served = 0;
  for (int fd : clients) {
    served += ReadFrom(fd).ends_with("{\"enabled\":false}\n") ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(served, kClients);
  srv->Stop();
}

TEST_F(UamServerTest, ExceptionInAHandlerAnswersAndServesOn) {
  // A store whose reads throw, as an allocation failure deep inside would.
  class ThrowingStore final : public testing::FakeStore {
   public:
    // Start reads the settings and the rules but not the visibility, so the server comes up
    // normally and only the request for this value fails.
    Result<uam::Visibility> Visibility() override { throw std::runtime_error("out of luck"); }
  };
  ServerOptions o;
  o.open_store = [](const std::string&) -> Result<std::unique_ptr<Store>> {
    return std::make_unique<ThrowingStore>();
  };
  auto srv = Make(o);
  ASSERT_TRUE(srv->Start());
  testing::ClearLog();
  const std::string r = Get(sock_, "/uam/v1/service/visibility");
  // The exception is caught at the callback boundary before any response was queued, which is why
  // the fixed 500 answer can still be sent.
  EXPECT_TRUE(r.starts_with("HTTP/1.1 500 ")) << r;
  EXPECT_NE(testing::ReadLog().find("ERROR: uam: http: request handler failed: out of luck"),
            std::string::npos);
  EXPECT_NE(Get(sock_, "/uam/v1/health").find("{\"ok\":true}"), std::string::npos);
  srv->Stop();
}

// The answer of a failed handler is made inside the HTTP server's callback, which is C: it
// cannot fail, not even when the handler failed for lack of memory and memory stays short.
TEST_F(UamServerTest, AllocationFailureInAHandlerStillAnswers) {
  // Static because a member function of a local class cannot use the enclosing function's
  // automatic variables. It therefore outlives the test and must be reset by hand.
  static std::optional<faults::FailAllocationsOfSize> starved;
  class StarvingStore final : public testing::FakeStore {
   public:
    Result<uam::Visibility> Visibility() override {
      // Header lists are vectors of such pairs.
      starved.emplace(sizeof(std::pair<std::string, std::string>));
      throw std::bad_alloc();
    }
  };
  ServerOptions o;
  o.open_store = [](const std::string&) -> Result<std::unique_ptr<Store>> {
    return std::make_unique<StarvingStore>();
  };
  auto srv = Make(o);
  ASSERT_TRUE(srv->Start());
  const std::string r = Get(sock_, "/uam/v1/service/visibility");
  // Lifted only after the whole answer has been read, so the shortage covers the making of the
  // error response as well as the handler's failure.
  starved.reset();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 500 ")) << r;
  EXPECT_NE(r.find("{\"code\":\"internal\",\"message\":\"internal error\"}\n"), std::string::npos);
  EXPECT_NE(Get(sock_, "/uam/v1/health").find("{\"ok\":true}"), std::string::npos);
  srv->Stop();
}

TEST(UamFlushPeriod, FromEnvironment) {
  // Whole numbers from 1 to 60 are taken as given, with a plus sign or a leading zero allowed. The
  // other inputs here, whether unset, empty, out of range, fractional or with a space, all give
  // 60.
  const std::pair<const char*, int> cases[] = {
      {nullptr, 60}, {"", 60},   {"1", 1},   {"60", 60}, {"61", 60}, {"0", 60},   {"-5", 60},
      {"x", 60},     {" 5", 60}, {"5 ", 60}, {"+5", 5},  {"07", 7},  {"1.5", 60}, {"30", 30}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(FlushPeriod(v).count(), want) << (v ? v : "<unset>");
  }
}

TEST(UamCounterCache, FlushAndStop) {
  testing::FakeStore store;
  {
    // With periods of an hour and a day, the writes counted below come from the explicit Flush
    // calls and from Stop, not from the timer.
    CounterCache cache(store, 1h, 24h);
    cache.Flush();
    EXPECT_EQ(store.flush_calls, 0);  // nothing collected, the store is not touched
    cache.Hit(1);
    cache.Hit(1);
    cache.Hit(2);
    cache.Flush();
    ASSERT_EQ(store.flushed.size(), 1u);
    // Hits are summed per rule: two for rule 1 and one for rule 2 arrive as a single batch.
    EXPECT_EQ(store.flushed[0], (HitCounts{{1, 2}, {2, 1}}));

    // A failed flush loses its counts.
    store.fail_flush = Error("uam: flush counters: begin: database is locked");
    cache.Hit(3);
    testing::ClearLog();
    cache.Flush();
    EXPECT_NE(testing::ReadLog().find("WARNING: uam: flush counters: uam: flush counters: begin: "
                                      "database is locked"),
              std::string::npos);
    store.fail_flush.reset();
    cache.Flush();
    // Still only the first batch: the hit on rule 3 was dropped with the failed flush and is not
    // sent again.
    EXPECT_EQ(store.flushed.size(), 1u);

    cache.Start();
    cache.Hit(4);
    cache.Stop();  // flushes once more
    ASSERT_EQ(store.flushed.size(), 2u);
    EXPECT_EQ(store.flushed[1], (HitCounts{{4, 1}}));
  }
  // The task flushes on its period.
  testing::FakeStore fast;
  CounterCache cache(fast, 5ms, 24h);
  cache.Start();
  cache.Hit(7);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polled through FlushedCount while the task is running; the list itself is read only after
    // Stop.
    if (fast.FlushedCount() > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  cache.Stop();
  ASSERT_FALSE(fast.flushed.empty());
  // Periods that pass before the hit write nothing, since an empty cache does not touch the store,
  // so the first batch is the one with rule 7.
  EXPECT_EQ(fast.flushed[0], (HitCounts{{7, 1}}));
}

}  // namespace
}  // namespace vigil::uam
