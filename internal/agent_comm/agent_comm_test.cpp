/*
 * Checks the messages byte for byte against a real Unix socket, and the error for a path with no
 * socket. Listener binds in its constructor, and ReceiveOne runs on a second thread because it
 * blocks until the client has connected, written and closed, while the call under test runs on the
 * test's own thread.
 */
#include "internal/agent_comm/agent_comm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace vigil::agent_comm {
namespace {

// Accepts one connection and returns everything the peer sent before closing.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // From here on a client can connect even before accept is called, so the tests need not wait
    // for the receiving thread to start.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string ReceiveOne() {
    int c = ::accept(fd_, nullptr, nullptr);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }

 private:
  std::string path_;
  int fd_;
};

TEST(AgentComm, ExactBytesOfBothMessages) {
  std::string path =
      std::filesystem::temp_directory_path() / fmt::format("agent-{}.sock", getpid());
  Listener l(path);
  std::string got;
  std::thread t([&] { got = l.ReceiveOne(); });
  ASSERT_TRUE(CallRpcCommand(path, "switch-max-webserver").has_value());
  t.join();
  // The join above makes it valid to read got here; the trailing line feed belongs to this message
  // and is absent from the second.
  EXPECT_EQ(got, "{\"command\":[\"switch-max-webserver\"],\"params\":{}}\n");

  std::thread t2([&] { got = l.ReceiveOne(); });
  ASSERT_TRUE(CallSimpleMethod(path, "UPDATE_RULES", "edgeveil state change").has_value());
  t2.join();
  EXPECT_EQ(got, "{\"method\":\"UPDATE_RULES\",\"purpose\":\"edgeveil state change\"}");
}

TEST(AgentComm, AbsentSocketFailsAtOnce) {
  auto st = CallSimpleMethod("/nonexistent/agent.sock", "UPDATE_RULES", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "dial unix /nonexistent/agent.sock: connect: no such file or directory");
}

}  // namespace
}  // namespace vigil::agent_comm
