/*
 * Exercises the logging engine through its public calls and checks what reaches real files or
 * standard error. The file tests point the engine at a per-test temporary directory with
 * LogInitialize, log, then rotate or delete the files under it and read back what arrived. The
 * engine's writers and level are process-wide, so those tests switch back to standard output
 * before the fixture removes the directory, and the level test ends at INFO. One test swaps
 * descriptor 2 itself and has to put it back.
 */
#include "internal/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vigil::logging {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// expectation in the caller, not as an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Process id and test name together keep the directories of test processes running side by side
// apart.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vigil-log-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an aborted earlier run may have left a directory of the same
    // name; its old lines would upset the size and count checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// LogRequest is a template over the request type, so this plain struct with the five accessors is
// enough. GetHeaderValue answers with accept whatever header is asked for.
struct FakeRequest {
  std::string real_ip, host, uri, ua, accept;
  const std::string& GetRealIp() const { return real_ip; }
  const std::string& GetHost() const { return host; }
  const std::string& GetUri() const { return uri; }
  const std::string& GetUa() const { return ua; }
  std::string GetHeaderValue(std::string_view) const { return accept; }
};

TEST_F(LoggingTest, LineFormatsAndControlBytes) {
  // The directory of the logs does not exist yet: it is created, one level deep.
  auto access = dir_ / "logs" / "access.log";
  auto errors = dir_ / "logs" / "errors.log";
  ASSERT_TRUE(LogInitialize("info", false, access, errors).has_value());
  EXPECT_EQ(fs::status(errors).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  LogInfo("hello {}", "a\nb\tc\x7f");
  LogDebug("dropped below the level");
  LogRequest(FakeRequest{"1.2.3.4", "example.com", "/x", "", "text/html"}, "blocked {}", 7);

  // "Jan _2 15:04:05.000000 INFO: ..." with control bytes as "?".
  std::string e = ReadAll(errors);
  // 15 bytes of date and time, 7 of ".000000", 6 of " INFO:", 13 of " hello a?b?c?" and the line
  // break make 42. The DEBUG line would add to this if it were not dropped.
  ASSERT_EQ(e.size(), 42u) << e;
  EXPECT_EQ(e.substr(22), " INFO: hello a?b?c?\n");
  EXPECT_TRUE(e[3] == ' ' && e[6] == ' ' && e[9] == ':' && e[12] == ':' && e[15] == '.') << e;
  // The day is padded to two columns: a space stands here for days 1 to 9, the tens digit for 10
  // to 31.
  EXPECT_TRUE(e[4] == ' ' || (e[4] >= '1' && e[4] <= '3')) << e;
  std::string a = ReadAll(access);
  // The empty user agent is written as "-", which keeps the number of columns before the "|"
  // fixed.
  EXPECT_NE(a.find(" 1.2.3.4 example.com /x - text/html | blocked 7\n"), std::string::npos) << a;

  // Reopen after rotation: the next lines go to the new file.
  fs::rename(errors, dir_ / "logs" / "errors.log.1");
  // Until this call the open descriptor still follows the renamed file, whose link count is not
  // zero, so nothing is copied into the new one.
  ASSERT_TRUE(LogReopenFiles().has_value());
  LogWarning("after {}", "rotation");
  EXPECT_NE(ReadAll(errors).find("WARNING: after rotation"), std::string::npos);
  ASSERT_TRUE(LogInitialize("info", true, "", "").has_value());
}

// The log directory removed under the running daemon (a clean-up script, an operator's rm -rf):
// the lines written afterwards reach a recreated directory instead of the deleted files, and
// when the directory cannot be recreated yet (its parent is gone too, so a reopen fails) the
// lines are kept and arrive once it is back.
TEST_F(LoggingTest, LinesSurviveARemovedLogDirectory) {
  // With a zero interval the next check is due at the current clock reading, so each write here
  // looks at the link count and the test need not sleep.
  SetFileCheckIntervalForTest(std::chrono::nanoseconds(0));
  const auto logs = dir_ / "a" / "logs";
  fs::create_directories(logs);
  const auto access = logs / "access.log";
  const auto errors = logs / "errors.log";
  ASSERT_TRUE(LogInitialize("info", false, access, errors).has_value());
  LogInfo("first");

  // The size was last recorded before "first" was written, so the check made by the next write
  // copies that line into the recreated file before adding its own.
  fs::remove_all(logs);
  LogInfo("while {}", "missing");
  LogRequest(FakeRequest{"1.2.3.4", "example.com", "/x", "", ""}, "access while missing");
  EXPECT_NE(ReadAll(errors).find("INFO: while missing\n"), std::string::npos);
  EXPECT_NE(ReadAll(access).find("| access while missing\n"), std::string::npos);

  fs::remove_all(dir_ / "a");
  EXPECT_FALSE(LogReopenFiles().has_value());  // only one missing level is created
  // The check finds the file deleted but cannot open the path, so this line goes into the deleted
  // file through the descriptor that the failed reopen left in place.
  LogInfo("kept until the directory is back");
  fs::create_directories(logs);
  // This write's check opens the path again and copies the tail before the line itself is written,
  // which is why the kept line must come first.
  LogInfo("after it is back");
  const std::string e = ReadAll(errors);
  const size_t kept = e.find("INFO: kept until the directory is back\n");
  EXPECT_NE(kept, std::string::npos) << e;
  EXPECT_LT(kept, e.find("INFO: after it is back\n")) << e;
  SetFileCheckIntervalForTest(std::chrono::seconds(1));
  ASSERT_TRUE(LogInitialize("info", true, "", "").has_value());
}

TEST_F(LoggingTest, MissingParentOfLogDirectoryFails) {
  // The access log is opened first and needs both "a" and "a/b", of which only the last would be
  // created. The failure returns before any writer is replaced.
  auto st = LogInitialize("", false, dir_ / "a" / "b" / "access.log", dir_ / "errors.log");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);
  ASSERT_TRUE(LogInitialize("info", true, "", "").has_value());
}

TEST_F(LoggingTest, LevelNames) {
  struct Case {
    const char* name;
    const char* env;
    bool ok;
    Level want;
  };
  // The environment counts only when the name is empty, as in the first row, and names match in
  // any case. The want field is read only for rows that succeed.
  const Case cases[] = {
      {"", "debug", true, Level::kDebug},          {"Trace", nullptr, true, Level::kTrace},
      {"WARNING", nullptr, true, Level::kWarning}, {"", nullptr, true, Level::kInfo},
      {"verbose", nullptr, false, Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the variable matters as much as setting it: a value inherited from the shell would
    // change the row that expects INFO by default.
    if (c.env)
      setenv("KVZ_LOG_LEVEL", c.env, 1);
    else
      unsetenv("KVZ_LOG_LEVEL");
    // Each call resets the level to INFO before looking at the name, so the WARNING of one row
    // does not carry over into the next.
    auto st = LogInitialize(c.name, true, "", "");
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), fmt::format("invalid log level value '{}'", c.name));
    } else {
      EXPECT_EQ(LogGetLevel(), c.want);
    }
  }
  unsetenv("KVZ_LOG_LEVEL");
  EXPECT_EQ(LogLevelNames(), "debug|error|fatal|info|trace|warning");

  // Starting from ERROR, not the default INFO, shows that the restore function brings back the
  // level it found.
  ASSERT_TRUE(LogSetLevel("error").has_value());
  auto restore = LogTemporaryEnableDebug();
  EXPECT_EQ(LogGetLevel(), Level::kDebug);
  restore();
  EXPECT_EQ(LogGetLevel(), Level::kError);
  ASSERT_TRUE(LogSetLevel("info").has_value());
}

// Writers hold the lock shared and Reopen takes it exclusively, so a line goes whole to the old or
// the new descriptor and never to a closed one.
TEST_F(LoggingTest, ReopenUnderConcurrentWritersLosesNothing) {
  auto access = dir_ / "access.log";
  auto errors = dir_ / "errors.log";
  ASSERT_TRUE(LogInitialize("info", false, access, errors).has_value());
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogInfo("t{} line {}", t, i);
    });
  }
  int rotations = 0;
  for (int r = 0; r < 20; ++r) {
    // Lines logged between the rename and the reopen land in the renamed file. The reopen creates
    // errors.log again, which the next round's rename depends on.
    fs::rename(errors, dir_ / fmt::format("errors.log.{}", r));
    ASSERT_TRUE(LogReopenFiles().has_value());
    ++rotations;
  }
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // The prefix takes in the current file and the rotated ones and leaves out access.log.
    if (entry.path().filename().string().starts_with("errors.log")) {
      std::string content = ReadAll(entry.path());
      std::istringstream lines(content);
      std::string l;
      while (std::getline(lines, l)) {
        EXPECT_NE(l.find("INFO: t"), std::string::npos) << l;  // no torn lines
        ++total;
      }
    }
  }
  // 8 threads of 500 lines each must add up to 4000 over all these files.
  EXPECT_EQ(total, size_t(kThreads * kLines));
  ASSERT_TRUE(LogInitialize("info", true, "", "").has_value());
}

TEST_F(LoggingTest, PerrorSurvivesClosedStderr) {
  // The daemon ignores SIGPIPE; so does this test while standard error is a broken pipe.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // The saved duplicate is the only way back to the real standard error, and dup2 works even while
  // descriptor 2 is closed.
  auto restore = [&] {
    dup2(saved, STDERR_FILENO);
    close(saved);
    sigaction(SIGPIPE, &old, nullptr);
  };

  // Working standard error: the line in its documented form.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  LogPerror("Unable to write errors log record", "disk full");
  // This closes the pipe's last write end, so if nothing had been written the read below would see
  // end of file instead of blocking.
  dup2(saved, STDERR_FILENO);
  char buf[128] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "Unable to write errors log record, error 'disk full'.\n");

  // Closed standard error, then one whose reader is gone: the call returns, nothing is
  // opened in its place.
  close(STDERR_FILENO);
  LogPerror("Unable to write errors log record", "disk full");
  // F_GETFD fails on a closed descriptor, so -1 shows that descriptor 2 was left closed.
  EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD), -1);
  ASSERT_EQ(pipe(fds), 0);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  close(fds[0]);
  LogPerror("Unable to write access log record", "broken pipe");
  restore();
}

}  // namespace
}  // namespace vigil::logging
