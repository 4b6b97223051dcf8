/*
 * Runs the vigilc and vigilcl command-line programs as child processes and checks their exit
 * status, standard output and standard error. Most runs talk to a real server started in this
 * process, whose verdict service is replaced by a predictable stub. Malformed or cut-off answers
 * come from a raw socket peer that serves one connection and then closes. Each test has its own
 * directory for sockets, and the server is stopped when the test ends.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/protocol/frames.h"
#include "tests/request_server/harness.h"
#include "tests/support/process.h"

namespace vigil::e2e {
namespace {

using msgmodsec::Action;

// Answers a blocking verdict that names the client, and categorises every address as black.
struct ListingVerdict : verdict::Service {
  // While set, MatchIP fails with this error; a test may set it after the server has started.
  std::optional<Error> match_error;
  void Stop() override {}
  // Echoes the client's address, so each printed line shows which request it answers.
  Result<std::optional<msgmodsec::Response>> GetVerdict(const wraps::WrappedRequest& req,
                                                        const splash::Facts&) override {
    msgmodsec::Response r;
    r.action = Action::BLACK_DENY;
    r.status_code = 403;
    r.ip = std::string(req.GetIp());
    return r;
  }
  // Keeps the order of the input. Addresses ending in ".2" are white and all others get category
  // 7, which vigilcl prints as a bare number.
  Result<std::vector<msgmodsec::SearchIPResponse_FoundIP>> MatchIP(
      const std::vector<std::string>& ips, bool, int32_t) override {
    if (match_error) return Fail(*match_error);
    std::vector<msgmodsec::SearchIPResponse_FoundIP> out;
    for (const auto& ip : ips) {
      out.push_back({ip, ip.ends_with(".2") ? msgmodsec::IpCategory::CATEGORY_WHITE
                                            : static_cast<msgmodsec::IpCategory>(7)});
    }
    return out;
  }
};

struct Output {
  // Stays -1 when no program was run, as when AgainstPeer cannot listen.
  int status = -1;
  std::string out;
  std::string err;
};

class ClientsTest : public testing::Test {
 protected:
  // The environment variable takes precedence over the compiled-in build directory. Without a
  // directory or the two programs the test is skipped before a server exists.
  void SetUp() override {
    const char* bin = std::getenv("VIGIL_BINARY_DIR");
#ifdef VIGIL_TEST_BINARY_DIR
    if (bin == nullptr) bin = VIGIL_TEST_BINARY_DIR;
#endif
    if (bin == nullptr) GTEST_SKIP() << "build directory unknown: set VIGIL_BINARY_DIR";
    vigilc_ = std::filesystem::path(bin) / "cmd/vigilc/vigilc";
    vigilcl_ = std::filesystem::path(bin) / "cmd/vigilcl/vigilcl";
    if (!std::filesystem::exists(vigilc_) || !std::filesystem::exists(vigilcl_)) {
      GTEST_SKIP() << "vigilc/vigilcl not built in " << bin;
    }
    QuietProcess();
    // The counter gives each test its own socket paths under the shared temporary directory: c1,
    // c2 and so on.
    static int n = 0;
    dir_ = TestDir() / ("c" + std::to_string(++n));
    config_.SocketPath = (dir_ / "waf.sock").string();
    config_.IpListSockPath = (dir_ / "iplist.sock").string();
    config_.EdgeveilEnabled = true;
    server_ = server::NewServer(config_, verdict_, modsecurity::NewRulesChecker({}, nullptr),
                                nullptr, l7prot::New(), nullptr);
    ASSERT_TRUE(server_->Start());
  }
  // Also runs after a skipped SetUp, when server_ is still null.
  void TearDown() override {
    if (server_) server_->Stop();
  }
  Output AgainstPeer(const std::filesystem::path& prog, const std::string& reply);
  // Runs the program with the blank-separated arguments.
  Output Run(const std::filesystem::path& prog, const std::string& args) {
    Command cmd;
    cmd.argv = {prog.string()};
    std::istringstream in(args);
    for (std::string a; in >> a;) cmd.argv.push_back(a);
    cmd.inherit_env = true;
    std::filesystem::create_directories(dir_);
    const RunResult r = RunCommand(cmd, dir_);
    return {r.code, r.out, r.err};
  }

  std::filesystem::path vigilc_, vigilcl_, dir_;
  server::Config config_;
  // Shared with the server, so a test can change the stub's behaviour between two runs.
  std::shared_ptr<ListingVerdict> verdict_ = std::make_shared<ListingVerdict>();
  std::unique_ptr<server::Server> server_;
};

TEST_F(ClientsTest, VigilcOneConnectionPerArgument) {
  auto o = Run(vigilc_, "-path " + config_.SocketPath + " 10.0.0.1 10.0.0.2");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The lines are sorted because the two connections may be answered in either order; the number
  // in Response(n) still tells the argument's position.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(Response(1) -> ip: "10.0.0.1", status: 403, action: 20)",
                       R"(Response(2) -> ip: "10.0.0.2", status: 403, action: 20)"}));

  // A comma list goes on one connection; only the first request is answered.
  o = Run(vigilc_, "-path=" + config_.SocketPath + " 10.0.0.3,10.0.0.4");
  EXPECT_EQ(o.out, "Response(1) -> ip: \"10.0.0.3\", status: 403, action: 20\n");
}

// Diagnostics keep their texts; the status tells a caller whether every argument got its answer
// (1 when one did not, 2 for a command line that asks nothing).
TEST_F(ClientsTest, VigilcDiagnostics) {
  // One argument without blanks: 8 characters, then 9 for each further address, which stops at
  // 4103 characters and 456 addresses. That is too much for vigilc to marshal.
  std::string many = "10.0.0.2";
  while (many.size() < 4096) many += ",10.0.0.2";
  struct Case {
    std::string args;
    int status;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"-path " + config_.SocketPath, 2, "No IP addresses to check. Exit\n"},
      {"10.0.0.1", 1, "Could not connect to \"\": "},
      {"-bogus 1", 2, "flag provided but not defined: -bogus"},
      {"-h", 0, "Usage of vigilc:"},
      // One argument answered, one not: still a failure.
      {"-path " + config_.SocketPath + " 10.0.0.1 " + many, 1, "Could not marshal "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto o = Run(vigilc_, c.args);
    EXPECT_EQ(o.status, c.status);
    // Only the start is compared, as some messages continue with details such as the system's
    // error text.
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
  }
}

// Runs the program against a peer that reads the request and answers `reply` (nothing: closes).
Output ClientsTest::AgainstPeer(const std::filesystem::path& prog, const std::string& reply) {
  const std::string path = (dir_ / "raw.sock").string();
  // Tests call this repeatedly with the same path, and a socket file left by the previous call
  // would make binding fail.
  unlink(path.c_str());
  auto listener = protocol::MakeSocketListener(path);
  if (!listener) return {};
  // The peer needs its own thread because Run blocks until the program exits.
  std::thread peer([&] {
    pollfd p{*listener, POLLIN, 0};
    // Waits at most 10 seconds for the program to connect.
    poll(&p, 1, 10000);
    const int fd = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    (void)!read(fd, buf, sizeof buf);
    // An empty reply sends nothing, so the program sees the connection close at once.
    if (!reply.empty()) (void)!write(fd, reply.data(), reply.size());
    close(fd);
  });
  auto o = Run(prog, "-path " + path + " 10.0.0.1");
  // The peer still uses the listener, so it is closed only after the join.
  peer.join();
  close(*listener);
  return o;
}

TEST_F(ClientsTest, VigilcShortAnswersFail) {
  const std::string path = (dir_ / "raw.sock").string();
  // Explicit lengths keep the NUL bytes. The last reply announces 16 bytes but carries only "ab",
  // so the data ends early; its literal is split because "\x10ab" would be read as one hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Could not receive data from \"" + path + "\": EOF\n"},
      {std::string("\0\0", 2), "Total size is less than four. Exit"},
      {std::string("\0\0\0\x10"
                   "ab",
                   6),
       "Could not unmarshal data: unexpected EOF\n"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(want);
    const auto o = AgainstPeer(vigilc_, reply);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, want);
  }
}

TEST_F(ClientsTest, VigilclPrintsCategoriesInDaemonOrder) {
  auto o = Run(vigilcl_, "-path " + config_.IpListSockPath + " -verbose 10.0.0.1 10.0.0.2");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "successfully written 27 bytes\n10.0.0.1 => 7\n10.0.0.2 => CATEGORY_WHITE\n");
  EXPECT_EQ(o.err, "");

  // A command line that asks nothing is refused, as vigilc refuses it.
  o = Run(vigilcl_, "-path " + config_.IpListSockPath);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "no IP addresses to check, exit\n");

  // The server is already running; the next query fails, and the text must reach vigilcl's
  // standard error.
  verdict_->match_error = Error("lists not loaded");
  o = Run(vigilcl_, "-path " + config_.IpListSockPath + " 10.0.0.1");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "vigild returned error: lists not loaded\n");
}

// Expected both for a message without the error field and for a reply from the WAF socket.
const std::string kNotAnAnswer =
    "could not unmarshal data: not an answer of the IP-category socket (no error field)\n";

TEST_F(ClientsTest, VigilclShortAnswers) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // The header here is two bytes: one byte alone is too short for it, and "\x00\x10" announces 16
  // bytes where two follow.
  const Case cases[] = {
      {std::string("\x01", 1), "total size is less than two, exit"},
      {std::string("\x00\x10"
                   "ab",
                   4),
       "total size is less than size in header, exit"},
      {"", "could not get data from " + (dir_ / "raw.sock").string() + ": EOF\n"},
      // Decodes as an empty message, but the daemon's answer always holds its error field.
      {std::string("\x00\x00\x00\x02\x08\x04", 6), kNotAnAnswer},
  };
  for (const auto& c : cases) {
    const auto o = AgainstPeer(vigilcl_, c.reply);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.want);
  }
  // Nothing listens on this path, so the connection itself fails: status 1, against 2 for the
  // unknown flag below.
  const auto o = Run(vigilcl_, "-path " + (dir_ / "none.sock").string() + " 10.0.0.1");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("could not connect to ")) << o.err;
  EXPECT_EQ(Run(vigilcl_, "-bogus").status, 2);

  // A mistyped -path that names the WAF socket: the daemon answers what it cannot read there
  // with a WAF reply, which is no answer to the query.
  const auto waf = Run(vigilcl_, "-path " + config_.SocketPath + " 10.0.0.1");
  EXPECT_EQ(waf.status, 1);
  EXPECT_EQ(waf.out, "");
  EXPECT_EQ(waf.err, kNotAnAnswer);
}

}  // namespace
}  // namespace vigil::e2e
