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

namespace vigil::e2e {
namespace {

using msgmodsec::Action;

// Answers a blocking verdict that names the client, and categorises every address as black.
struct ListingVerdict : verdict::Service {
  std::optional<Error> match_error;
  void Stop() override {}
  Result<std::optional<msgmodsec::Response>> GetVerdict(const wraps::WrappedRequest& req,
                                                        const splash::Facts&) override {
    msgmodsec::Response r;
    r.action = Action::BLACK_DENY;
    r.status_code = 403;
    r.ip = std::string(req.GetIp());
    return r;
  }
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
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class ClientsTest : public testing::Test {
 protected:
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
    static int n = 0;
    dir_ = TestDir() / ("c" + std::to_string(++n));
    config_.SocketPath = (dir_ / "waf.sock").string();
    config_.IpListSockPath = (dir_ / "iplist.sock").string();
    config_.EdgeveilEnabled = true;
    server_ = server::NewServer(config_, verdict_, modsecurity::NewRulesChecker({}, nullptr),
                                nullptr, l7prot::New(), nullptr);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  Output Run(const std::filesystem::path& prog, const std::string& args) {
    const auto out = dir_ / "out", err = dir_ / "err";
    const std::string cmd = Quote(prog.string()) + " " + args + " >" + Quote(out.string()) + " 2>" +
                            Quote(err.string());
    Output o;
    const int rc = std::system(cmd.c_str());
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = Slurp(out);
    o.err = Slurp(err);
    return o;
  }

  std::filesystem::path vigilc_, vigilcl_, dir_;
  server::Config config_;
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
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(Response(1) -> ip: "10.0.0.1", status: 403, action: 20)",
                       R"(Response(2) -> ip: "10.0.0.2", status: 403, action: 20)"}));

  // A comma list goes on one connection; only the first request is answered.
  o = Run(vigilc_, "-path=" + config_.SocketPath + " 10.0.0.3,10.0.0.4");
  EXPECT_EQ(o.out, "Response(1) -> ip: \"10.0.0.3\", status: 403, action: 20\n");
}

TEST_F(ClientsTest, VigilcDiagnostics) {
  auto o = Run(vigilc_, "-path " + config_.SocketPath);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "No IP addresses to check. Exit\n");
  o = Run(vigilc_, "10.0.0.1");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("Could not connect to \"\": ")) << o.err;
  o = Run(vigilc_, "-bogus 1");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -bogus")) << o.err;
}

TEST_F(ClientsTest, VigilclPrintsCategoriesInDaemonOrder) {
  auto o = Run(vigilcl_, "-path " + config_.IpListSockPath + " -verbose 10.0.0.1 10.0.0.2");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "successfully written 27 bytes\n10.0.0.1 => 7\n10.0.0.2 => CATEGORY_WHITE\n");
  EXPECT_EQ(o.err, "");

  o = Run(vigilcl_, "-path " + config_.IpListSockPath);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  verdict_->match_error = Error("lists not loaded");
  o = Run(vigilcl_, "-path " + config_.IpListSockPath + " 10.0.0.1");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "vigild returned error: lists not loaded\n");
}

TEST_F(ClientsTest, VigilclShortAnswers) {
  struct Case {
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {std::string("\x01", 1), "total size is less than two, exit"},
      {std::string("\x00\x10"
                   "ab",
                   4),
       "total size is less than size in header, exit"},
      {"", "could not get data from " + (dir_ / "raw.sock").string() + ": EOF\n"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir_ / "raw.sock").string();
    unlink(path.c_str());
    auto listener = protocol::MakeSocketListener(path);
    ASSERT_TRUE(listener);
    std::thread peer([&] {
      pollfd p{*listener, POLLIN, 0};
      poll(&p, 1, 10000);
      const int fd = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[4096];
      (void)!read(fd, buf, sizeof buf);
      if (!c.reply.empty()) (void)!write(fd, c.reply.data(), c.reply.size());
      close(fd);
    });
    auto o = Run(vigilcl_, "-path " + path + " 10.0.0.1");
    peer.join();
    close(*listener);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, c.want);
  }
}

}  // namespace
}  // namespace vigil::e2e
