/*
 * Checks the syslog line format, the choice of log destination and the content of error reports,
 * using local sockets, temporary files and an HTTP server on the loopback address.
 * ConfigureLogging changes settings of the whole process, so ResetLog puts them back after the
 * test that keeps running with them. Receiver stores posted reports on its server thread, and a
 * mutex guards them against the reading test.
 */
#include "sslcache/kelvara-edgeveil-ssl-cache/logger.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"
#include "sslcache/level/level.h"

namespace sslcache::app {
namespace {

using testing::TempRoot;

// Declare it before the loggers in a test: it is then destroyed last, and it also runs when an
// ASSERT returns early.
struct ResetLog {
  ~ResetLog() {
    level::SetOutput(nullptr);
    level::SetLevel(level::kInfo);
    level::SetPrefix(true);
  }
};

TEST(Syslog, LineFormatOnADatagramSocket) {
  TempRoot root;
  std::string path = root.Real("/log");
  int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Guards the copy below, and Connect would skip a longer path anyway.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // The missing first path makes Dial move on to the second.
  auto w = SyslogWriter::Dial({root.Real("/missing"), path}, 5, "kvz-tag");
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->Write("hello\n"));
  char buf[512];
  // A datagram arrives whole, so one recv returns the complete line.
  ssize_t n = ::recv(server, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  // "<5>Mmm dd hh:mm:ss tag[pid]: message\n"
  EXPECT_TRUE(line.starts_with("<5>")) << line;
  // Skips 3 characters of "<5>" and 15 of time stamp, so the check does not depend on the clock.
  EXPECT_EQ(line.substr(18), fmt::format(" kvz-tag[{}]: hello\n", ::getpid())) << line;
  ::close(server);

  EXPECT_FALSE(SyslogWriter::Dial({root.Real("/missing")}, 5, "t"));
}

TEST(ConfigureLogging, Destinations) {
  ResetLog reset;
  TempRoot root;
  LoggingSetup setup;
  // Nothing listens at this path below the temporary root, so the test falls through to standard
  // error even on a host with a system log.
  setup.syslog_paths = {root.Real("/dev/log")};
  setup.dsn = "";
  {
    // No system log: standard error with the date prefix, threshold info.
    ::testing::internal::CaptureStderr();
    auto logger = ConfigureLogging("", true, setup);
    level::Debugf("dropped");
    level::Infof("kept");
    std::string err = ::testing::internal::GetCapturedStderr();
    // 19 characters of date and time, a space, 4 of "kept" and the newline make 25; the exact size
    // also proves that the debug line was dropped.
    EXPECT_EQ(err.size(), 25u) << err;  // "2024/03/05 07:08:09 kept\n"
    EXPECT_TRUE(err.ends_with(" kept\n")) << err;
    EXPECT_TRUE(logger->enabled());
  }
  // The Logger's destructor has reset the output by now, which is why this stands outside the
  // block.
  EXPECT_EQ(&level::Output(), &fsys::Stderr());
  {
    // A trace file: appended to, every level written.
    root.Write("/trace.log", "earlier\n");
    auto logger = ConfigureLogging(root.Real("/trace.log"), false, setup);
    level::Tracef("t {}", 1);
    level::Debugf("d {}", 2);
    EXPECT_FALSE(logger->enabled());
  }
  // Read after the block, once the Logger has closed its trace file.
  std::string trace = root.Read("/trace.log");
  EXPECT_TRUE(trace.starts_with("earlier\n")) << trace;
  EXPECT_NE(trace.find(" t 1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" d 2\n"), std::string::npos) << trace;
}

TEST(ConfigureLoggingDeathTest, UnusableTraceFileEndsWithStatusOne) {
  // The statement runs in a child process, so its exit does not end the test run.
  EXPECT_EXIT(ConfigureLogging("/nonexistent-dir/trace.log", false, {}),
              ::testing::ExitedWithCode(1), "failed to create trace file: open /nonexistent-dir");
}

// A local receiver for error reports.
class Receiver {
 public:
  Receiver() {
    server_.Post(R"(/api/(\d+)/store/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   bodies_.push_back(req.body);
                   res.set_content("{}", "application/json");
                 });
    // Binding happens before the thread starts, so port_ is known by the time Dsn() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    // Stopping first makes the listen call return; otherwise join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Dsn() const {
    return fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/9", port_);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can inspect it after the lock is gone.
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(Logger, BreadcrumbsAndReports) {
  Receiver receiver;
  // With a null destination, Write only stores breadcrumbs and succeeds. The stack trace option
  // keeps its default of true, which the frames check below relies on.
  auto logger = Logger::New(nullptr, {.dsn = receiver.Dsn(), .release = "1.46.0"},
                            std::chrono::seconds(20), 10);
  ASSERT_TRUE(logger) << logger.error().text();
  Logger& l = **logger;

  // Off: no breadcrumbs, no reports.
  ASSERT_TRUE(l.Write("before\n"));
  l.CaptureError(vigil::Error("ignored"));
  l.CapturePanic("ignored");
  // No wait is needed: while reporting is off, both calls return before anything is sent.
  EXPECT_TRUE(receiver.Bodies().empty());

  l.SetEnabled(true);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(l.Write(fmt::format("line {}\n", i)));
  l.CapturePanic("boom");  // waits for the delivery
  auto bodies = receiver.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto ev = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["release"], "1.46.0");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "boom");
  EXPECT_FALSE(ev["exception"]["values"][0]["stacktrace"]["frames"].empty());
  const auto& crumbs = ev["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 10u);
  EXPECT_EQ(crumbs[0]["message"], "line 2\n");
  EXPECT_EQ(crumbs[9]["message"], "line 11\n");
  EXPECT_EQ(crumbs[9]["type"], "Log");
  EXPECT_EQ(crumbs[9]["level"], "info");

  // An address that cannot be parsed makes New fail instead of giving a Logger without reporting.
  EXPECT_FALSE(Logger::New(nullptr, {.dsn = "not a dsn"}, std::chrono::seconds(1), 10));
}

}  // namespace
}  // namespace sslcache::app
