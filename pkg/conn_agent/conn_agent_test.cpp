/*
 * Drives the agent over real Unix datagram sockets: tests write lines through the agent and read
 * them back from a bound socket. The fixture supplies a fresh path with nothing bound to it, so a
 * test decides when the socket appears by constructing a Receiver before or after its writes. The
 * last two tests need no agent and check the back-off arithmetic and a failed dial.
 */
#include "pkg/conn_agent/conn_agent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

namespace vigil::conn_agent {
namespace {

using namespace std::chrono_literals;

// A Unix datagram receiver bound in a temporary directory.
class Receiver {
 public:
  explicit Receiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroing the address keeps the path NUL-terminated, since strncpy copies at most one byte
    // less than the field holds.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ~Receiver() { ::close(fd_); }
  // Returns early once n datagrams are in, otherwise whatever arrived by the deadline, so a lost
  // message shows up as a failed comparison and not as a hang.
  std::vector<std::string> Receive(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in 50 ms slices lets the loop look at the deadline again even when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r > 0) out.emplace_back(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_;
};

class ConnAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vigil-ual-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ual.sock";
  }
  // Closing a bound Unix socket leaves its file behind; this removes it with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Options Opts(std::chrono::nanoseconds backoff) {
    Options o;
    o.remote_addr = path_;
    o.initial_backoff = backoff;
    // A draw of 0.5 makes the jittered wait equal to its base, so reconnect times are predictable.
    o.random = [] { return 0.5; };
    return o;
  }
  std::string dir_, path_;
};

TEST_F(ConnAgentTest, FullQueueDropsWithoutBlocking) {
  // With a one-hour back-off no retry can come due during the test.
  auto a = NewConnAgent(Opts(1h));
  a->Run();  // no receiver: the reconnect task starts and waits
  EXPECT_EQ(a->Write("").error().text(),
            "connAgent.Write(): Data parameter shouldnt be nil or empty");
  // The sender holds at most one message outside the queue while it waits for the socket.
  int accepted = 0;
  std::optional<Error> full;
  // 1005 attempts exceed the 1000 queue places plus the one message the sender may hold, so a
  // refusal must come before the loop runs out.
  for (int i = 0; i < 1005 && !full; ++i) {
    auto r = a->Write(fmt::format("line {}", i));
    if (r) {
      ++accepted;
    } else {
      full = r.error();
    }
  }
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(IsQueueFull(*full));
  EXPECT_EQ(full->text(), "UAL message queue is full, message dropped");
  EXPECT_GE(accepted, 1000);
  EXPECT_LE(accepted, 1001);
  const auto t0 = std::chrono::steady_clock::now();
  a->Stop();  // nothing reachable: the rest is dropped
  // Stop has to cut the hour-long wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The fallback of 99 tells a successful write of length 0 from an error.
  EXPECT_EQ(a->Write("after stop").value_or(99), 0u);
}

TEST_F(ConnAgentTest, ReconnectsAndDeliversInOrder) {
  // The log goes where the owner says, lines below its level never formatted.
  std::mutex mu;
  // Declared before the agent, so the log callback's captures outlive it.
  std::vector<std::pair<std::string, std::string>> lines;  // format, text
  Options o = Opts(20ms);
  o.log.enabled = [](LogLevel l) { return l <= LogLevel::kInfo; };
  o.log.write = [&](LogLevel l, std::string_view format, std::string_view text) {
    EXPECT_LE(l, LogLevel::kInfo);
    std::lock_guard lock(mu);
    lines.emplace_back(format, text);
  };
  auto a = NewConnAgent(o);
  a->Run();
  // Nothing is bound yet, so these five must be buffered and later sent in order.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->Write(fmt::format("m{}", i)));
  Receiver r(path_);
  EXPECT_EQ(r.Receive(5), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  ASSERT_TRUE(a->Write("m5"));
  EXPECT_EQ(r.Receive(1), std::vector<std::string>{"m5"});
  a->Stop();
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().second, "unable to send the messages to UAL, due to UAL socket closed");
  bool established = false;
  for (const auto& [format, text] : lines) {
    // The format arrives with its placeholder unfilled, while the text carries the actual count.
    if (format ==
        "UAL connection was successfully established. Processing {} buffered "
        "message(s).") {
      established = text.starts_with("UAL connection was successfully established. Processing ");
    }
  }
  EXPECT_TRUE(established);
}

TEST_F(ConnAgentTest, StopDeliversQueuedLines) {
  Receiver r(path_);
  // A Unix datagram socket's receive queue is bounded, so another thread drains it while the agent
  // sends.
  auto got_f = std::async(std::launch::async, [&] { return r.Receive(50); });
  auto a = NewConnAgent(Opts(20ms));
  a->Run();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a->Write(fmt::format("s{}", i)));
  // Called straight after the writes, possibly before a connection exists, so stopping must itself
  // wait for the queue to be sent.
  a->Stop();
  auto got = got_f.get();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "s0");
  EXPECT_EQ(got.back(), "s49");
}

TEST(Backoff, Sequence) {
  std::vector<double> bases;
  std::chrono::nanoseconds b = 2s;
  for (int i = 0; i < 4; ++i) {
    bases.push_back(std::chrono::duration<double>(b).count());
    b = NextBackoff(b);
  }
  // Each base is 1.5 times the one before; these values are exact in binary, so comparing doubles
  // for equality works.
  EXPECT_EQ(bases, (std::vector<double>{2, 3, 4.5, 6.75}));
  // 200 s times 1.5 lands exactly on the cap; from 300 s the product of 450 s is cut back to it.
  EXPECT_EQ(NextBackoff(200s), 300s);
  EXPECT_EQ(NextBackoff(300s), 300s);
  EXPECT_EQ(JitteredWait(2s, 0.0), 1s);
  EXPECT_EQ(JitteredWait(2s, 0.5), 2s);
  // The wait is the base times (0.5 + r): 2 s times 1.499999 is 2.999998 s.
  EXPECT_EQ(JitteredWait(2s, 0.999999), std::chrono::nanoseconds(2999998000));
}

TEST(UnixGramConn, MissingPath) {
  auto c = UnixGramConn("/nonexistent/dir/sock", 0, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Errno(), ENOENT);
  EXPECT_TRUE(c.error().text().starts_with("UnixGramConn().DialUnix() terminated with an error: "));
}

}  // namespace
}  // namespace vigil::conn_agent
