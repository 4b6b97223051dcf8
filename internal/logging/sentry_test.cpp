/*
 * Checks when a logged error reaches the remote reporter and which broken files make the set-up
 * fail. A local HTTP server plays the reporter and keeps what is posted to it. Each test writes
 * agent and identity files into a temporary directory named after the process id and points the
 * identity path there before it calls LogSetupSentry. Where delivery matters, the test logs, calls
 * LogShutdown to end the pass, and only then reads what the server received.
 */
#include "internal/logging/sentry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace vigil::logging {
namespace {

namespace fs = std::filesystem;

// An HTTP server on 127.0.0.1 that records the events it receives.
class Capture {
 public:
  Capture() {
    // The pattern takes any numeric project, so a DSN ending in /33 is matched as /api/33/store/.
    server_.Post(R"(/api/(\d+)/store/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // The handler runs on the server's threads while the test thread reads through
                   // bodies() and auth(), so both sides take the lock.
                   std::lock_guard lock(mu_);
                   bodies_.push_back(req.body);
                   auth_ = req.get_header_value("X-Sentry-Auth");
                   res.set_content("{}", "application/json");
                 });
    // Binding before the thread starts makes port() valid as soon as the constructor returns; the
    // system picks a free port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Capture() {
    // Makes listen_after_bind return. Without it the join would wait forever, and destroying a
    // thread that is still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string auth_;
};

TEST(Sentry, DisabledCasesAndSampledReports) {
  fs::path dir = fs::temp_directory_path() / fmt::format("vigil-sentry-{}", getpid());
  fs::create_directories(dir);
  auto agent = (dir / "agent.yml").string();
  auto identity = (dir / "license.json").string();
  SetServerIdentityPathForTest(identity);
  Capture capture;
  std::string dsn =
      fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/33", capture.port());

  // Each of these leaves reporting off without failing the pass.
  EXPECT_TRUE(LogSetupSentry("", agent, "1.46.0").has_value());
  EXPECT_TRUE(LogSetupSentry(dsn, agent, "1.46.0").has_value());  // no agent file
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // call reads the complete new content.
  std::ofstream(agent) << "";
  EXPECT_TRUE(LogSetupSentry(dsn, agent, "1.46.0").has_value());
  std::ofstream(agent) << "ERROR_REPORTING:\n  enable: false\n";
  EXPECT_TRUE(LogSetupSentry(dsn, agent, "1.46.0").has_value());
  std::ofstream(agent) << "ERROR_REPORTING:\n  enable: true\n";
  EXPECT_TRUE(LogSetupSentry(dsn, agent, "1.46.0").has_value());  // not registered yet
  LogError("not sent {}", 1);
  LogShutdown();
  EXPECT_TRUE(capture.bodies().empty());

  // The flow sequence is never closed. A file that does not parse is an error, unlike a missing or
  // empty one.
  std::ofstream(agent) << "ERROR_REPORTING: [broken\n";
  EXPECT_FALSE(LogSetupSentry(dsn, agent, "1.46.0").has_value());

  std::ofstream(agent) << "ERROR_REPORTING:\n  enable: true\n";
  // With the same agent settings as in the "not registered yet" step, the identity record is what
  // now turns reporting on.
  std::ofstream(identity) << R"({"id":"server-42"})";
  ASSERT_TRUE(LogSetupSentry(dsn, agent, "1.46.0").has_value());
  // The three texts differ but share one format string, and the sampler counts by format: disk 0
  // and disk 1 are sent, disk 2 is held back.
  for (int i = 0; i < 3; ++i) LogError("disk {} is failing", i);
  LogWarning("warnings are never reported");
  LogShutdown();
  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 2u);  // the 1st and 2nd of one format
  EXPECT_NE(bodies[0].find("\"message\":\"disk 0 is failing\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("\"id\":\"server-42\""), std::string::npos);
  EXPECT_NE(bodies[0].find("\"release\":\"1.46.0\""), std::string::npos);
  EXPECT_NE(capture.auth().find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);

  // Switching it off for a later pass stops the reports.
  std::ofstream(agent) << "ERROR_REPORTING:\n  enable: false\n";
  ASSERT_TRUE(LogSetupSentry(dsn, agent, "1.46.0").has_value());
  LogError("another failure {}", 1);
  LogShutdown();
  // The server never clears its list, so 2 is still the total from the pass before.
  EXPECT_EQ(capture.bodies().size(), 2u);
  fs::remove_all(dir);
}

// The identity record is read as Go's decoder reads it: invalid UTF-8 in a text is no failure.
TEST(Sentry, IdentityRecordDecoding) {
  fs::path dir = fs::temp_directory_path() / fmt::format("vigil-sentry-id-{}", getpid());
  fs::create_directories(dir);
  const auto agent = (dir / "agent.yml").string();
  const auto identity = (dir / "license.json").string();
  SetServerIdentityPathForTest(identity);
  std::ofstream(agent) << "ERROR_REPORTING:\n  enable: true\n";
  // The test only sets reporting up and logs nothing, so no server has to listen on this port.
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/33";
  struct Case {
    std::string record;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{\"id\":\"srv-\xff\"}", ""},
      {"", "invalid server identity " + identity + ": unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal into the server identity record"},
      {R"({"id":"x"} {})", "invalid server identity " + identity + ": parse error"},
  };
  for (const auto& c : cases) {
    std::ofstream(identity, std::ios::trunc) << c.record;
    auto st = LogSetupSentry(dsn, agent, "1.46.0");
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.record << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.record;
      // Only the start is compared, which leaves room for parser detail after the expected text.
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vigil::logging
