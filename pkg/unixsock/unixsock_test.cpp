/*
 * Runs Conn against real listening sockets in temporary directories. One test follows a message
 * from Dial through WriteOnce to the accepting side and then checks the exact error texts. The
 * other keeps dialling a listener that never accepts, until a connect has to wait out its
 * time-out.
 */
#include "pkg/unixsock/unixsock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace vigil::unixsock {
namespace {

using namespace std::chrono_literals;

struct Listener {
  explicit Listener(int backlog) {
    char tmpl[] = "/tmp/vigil-unixsock-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable array; each listener gets a
    // directory of its own.
    dir = ::mkdtemp(tmpl);
    path = dir + "/s.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  ~Listener() {
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  int fd = -1;
};

TEST(UnixSock, DialWriteAndErrors) {
  Listener l(4);
  auto c = Conn::Dial(l.path, 1s);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->SetWriteDeadline(Clock::now() + 1s));
  auto n = c->WriteOnce("hello");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 5u);
  // The kernel queues the connection and its bytes, so dialling and writing could succeed before
  // this accept.
  const int peer = ::accept(l.fd, nullptr, nullptr);
  char buf[8] = {};
  EXPECT_EQ(::read(peer, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  ::close(peer);

  // A deadline already past makes WriteOnce fail before it reaches send.
  ASSERT_TRUE(c->SetWriteDeadline(Clock::now() - 1ms));
  EXPECT_EQ(c->WriteOnce("x").error().text(), "write unix ->" + l.path + ": i/o timeout");

  const std::string missing = l.dir + "/none.sock";
  EXPECT_EQ(Conn::Dial(missing, 1s).error().text(),
            "dial unix " + missing + ": connect: no such file or directory");
}

TEST(UnixSock, FullBacklogHitsTheConnectTimeout) {
  Listener l(0);
  std::vector<Conn> held;
  // Fill the backlog (its exact size is the kernel's business) until a dial times out.
  bool timed_out = false;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    const auto start = Clock::now();
    auto c = Conn::Dial(l.path, 100ms);
    if (c) {
      held.push_back(std::move(*c));
      continue;
    }
    EXPECT_TRUE(c.error().Is(ErrorKind::kDeadline)) << c.error().text();
    EXPECT_EQ(c.error().text(), "dial unix " + l.path + ": i/o timeout");
    // Leaves ten milliseconds of slack below the 100 ms time-out.
    EXPECT_GE(Clock::now() - start, 90ms);
    timed_out = true;
  }
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace vigil::unixsock
