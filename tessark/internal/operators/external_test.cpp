// The operators that reach outside the process: DNS block lists against a fake DNS server on
// loopback, and the inspection program against scripts of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tessark/internal/operators/dns.h"
#include "tessark/internal/operators/inspect.h"

namespace tessark::operators {
namespace {

using namespace std::chrono_literals;

// A UDP DNS server on 127.0.0.1 that answers by the query's first label:
//   "listed"  -> A 127.0.0.2 and TXT "spam source";
//   "notxt"   -> A 127.0.0.2, TXT lookups fail (NXDOMAIN);
//   "slow"    -> as "listed", but only after `delay`;
//   anything else -> NXDOMAIN.
class FakeDns {
 public:
  explicit FakeDns(std::chrono::milliseconds delay = 0ms) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      ++queries_;
      // Question: labels, then type and class.
      size_t p = 12;
      std::string first;
      while (p < static_cast<size_t>(n) && q[p] != 0) {
        if (first.empty()) first.assign(reinterpret_cast<char*>(q + p + 1), q[p]);
        p += q[p] + 1;
      }
      size_t qend = p + 5;
      if (qend > static_cast<size_t>(n)) continue;
      int qtype = q[p + 1] << 8 | q[p + 2];
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      bool known = first == "listed" || first == "slow" || first == "notxt";
      auto answer = [&](int type, std::string rdata) {
        r[7] = 1;
        r += std::string("\xc0\x0c", 2);
        r += static_cast<char>(0);
        r += static_cast<char>(type);
        r += std::string("\x00\x01\x00\x00\x00\x3c", 6);
        r += static_cast<char>(rdata.size() >> 8);
        r += static_cast<char>(rdata.size() & 0xff);
        r += rdata;
      };
      if (!known || (first == "notxt" && qtype == 16)) {
        r[3] = static_cast<char>(0x83);  // NXDOMAIN
      } else if (qtype == 1) {
        answer(1, std::string("\x7f\x00\x00\x02", 4));
      } else if (qtype == 16) {
        answer(16, std::string("\x0bspam source"));
      }  // AAAA: no data
      if (first == "slow") std::this_thread::sleep_for(delay_);
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(Rbl, AnswersFromFakeServer) {
  FakeDns dns;
  auto r = NewCaresResolver(dns.Server());
  auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };

  RblAnswer a = r->Lookup("listed.bl.example", deadline());
  EXPECT_EQ(a.kind, RblAnswer::Kind::kListed);
  EXPECT_TRUE(a.has_txt);
  EXPECT_EQ(a.txt, "spam source");

  EXPECT_EQ(r->Lookup("clean.bl.example", deadline()).kind, RblAnswer::Kind::kNotListed);
  // An address without a TXT record is a failed TXT lookup: not listed.
  EXPECT_EQ(r->Lookup("notxt.bl.example", deadline()).kind, RblAnswer::Kind::kNotListed);
}

TEST(Rbl, SlowServerTimesOut) {
  FakeDns dns(300ms);
  auto r = NewCaresResolver(dns.Server());
  auto start = std::chrono::steady_clock::now();
  RblAnswer a = r->Lookup("slow.bl.example", start + 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.kind, RblAnswer::Kind::kTimedOut);
  EXPECT_LT(took, 250ms);
}

class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("inspect_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p.string();
  }

  std::filesystem::path dir_;
};

TEST_F(Inspector, ExitStatusAndOutput) {
  struct Case {
    std::string body;
    bool finished;
    int status;
    std::string out;
  } cases[] = {
      {"echo 1 clean", true, 0, "1 clean\n"},       {"echo 0 infected", true, 0, "0 infected\n"},
      {"echo oops >&2; exit 3", true, 3, "oops\n"}, {"true", true, 0, ""},
      {"printf '%s' \"$1\"", true, 0, "a b;$(id)"},  // the value arrives as one argument
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    auto res = RunInspector(Script("s" + std::to_string(i), cases[i].body), "a b;$(id)", {}, 5s);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->finished, cases[i].finished);
    EXPECT_EQ(res->exit_status, cases[i].status);
    EXPECT_EQ(res->output, cases[i].out);
  }
}

TEST_F(Inspector, DeadlineKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto res = RunInspector(Script("slow", "echo 0; exec sleep 30"), "x", {}, 200ms);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Inspector, EnvironmentIsTheGivenOne) {
  auto res = RunInspector(Script("env", "printf '%s' \"$VIGIL_X-$HOME\""), "x", {"VIGIL_X=1"}, 5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->output, "1-");
}

TEST_F(Inspector, LargeOutputDoesNotBlock) {
  auto res = RunInspector(Script("big", "head -c 1000000 /dev/zero; echo"), "x", {}, 5s, 16);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->finished);
  EXPECT_EQ(res->output.size(), 16u);
}

TEST_F(Inspector, ProgramLookup) {
  EXPECT_FALSE(RunInspector((dir_ / "missing").string(), "x", {}, 1s).has_value());
  Script("tool", "echo 0");
  auto found = ResolveProgram("tool", "/nonexistent:" + dir_.string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (dir_ / "tool").string());
  EXPECT_FALSE(ResolveProgram("tool", "/nonexistent").has_value());
  EXPECT_EQ(*ResolveProgram("/bin/x", ""), "/bin/x");
  // A bare name found through a relative PATH entry is refused.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto rel = ResolveProgram("tool", "::/nonexistent");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().text(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace tessark::operators
