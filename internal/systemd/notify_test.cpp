/*
 * Binds a real datagram socket, points NOTIFY_SOCKET at it, runs the capture, init and notify
 * sequence, and reads back what arrived. Since the address and the flags are process-wide,
 * ResetForTest comes before each scenario.
 */
#include "internal/systemd/notify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vigil::systemd {
namespace {

// A datagram socket standing in for the service manager; `name` starting with '@' is abstract.
class Receiver {
 public:
  explicit Receiver(const std::string& name) : name_(name) {
    // Non-blocking, so that All can drain the queue and stop instead of waiting.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@')
      addr.sun_path[0] = '\0';
    else
      ::unlink(name.c_str());
    // Has to match the length the sender computes, because abstract names are compared over their
    // full length.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~Receiver() {
    ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  std::vector<std::string> All() {
    std::vector<std::string> out;
    char buf[256];
    ssize_t n;
    // Each recv returns one whole message; an empty queue gives -1 and ends the loop.
    while ((n = ::recv(fd_, buf, sizeof(buf), 0)) > 0)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::string name_;
  int fd_;
};

TEST(Notify, ReadyAndStoppingOnceEachAndVariableRemoved) {
  // Runs once with a path in the file system and once with an abstract name.
  for (std::string name : {std::string(std::filesystem::temp_directory_path() /
                                       fmt::format("notify-{}.sock", getpid())),
                           fmt::format("@vigil-notify-test-{}", getpid())}) {
    SCOPED_TRACE(name);
    ResetForTest();
    // Must be bound before the first send, or connect would fail.
    Receiver r(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    CaptureEnvironment();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    Init();
    NotifyReady();
    NotifyReady();  // a reload does not announce readiness again
    NotifyStopping();
    NotifyStopping();
    EXPECT_EQ(r.All(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  }
}

TEST(Notify, UnsetVariableSendsNothing) {
  ResetForTest();
  ::unsetenv("NOTIFY_SOCKET");
  CaptureEnvironment();
  Init();
  // No address is known, so this returns false without opening a socket.
  EXPECT_FALSE(SendNotify("READY=1"));
  ResetForTest();
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify.sock", 1);
  Init();  // without a capture Init reads the variable itself
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  // Here an address is known, but nothing listens there and connect fails.
  EXPECT_FALSE(SendNotify("READY=1"));
}

}  // namespace
}  // namespace vigil::systemd
