// The unit manager over a private system bus against the fake systemd manager: job results,
// retries, start-limit recovery, time-outs, reconnection, properties and the disabled mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/supervisor/systemd_dbus.h"
#include "tests/faults/alloc_faults.h"
#include "tests/supervisor/bus_harness.h"

namespace vigil::supervisor {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Each test gets a directory, a bus and a fake manager of its own, so no scripts or recorded calls
// carry over between tests.
class SystemdBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running. The bus has to start
    // first, because the fake connects to its address.
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
    ASSERT_TRUE(bus_.Start()) << bustest::ReadFile(dir_.path() + "/dbus-daemon.out");
    ASSERT_TRUE(fake_.Start()) << bustest::ReadFile(dir_.path() + "/fake_systemd.out");
  }

  // The check on Open is an EXPECT because gtest's ASSERT macros return without a value and so
  // cannot stand in a function that returns the manager.
  std::shared_ptr<SystemdManager> Open(std::chrono::milliseconds op_timeout = 10s) {
    DBusSystemdOptions o;
    o.booted_dir = dir_.path();  // exists: the host counts as booted with systemd
    o.bus_address = bus_.address();
    o.op_timeout = op_timeout;
    o.retry_pause = kPause;
    auto m = NewDBusSystemd(o);
    EXPECT_TRUE(m->Open());
    return m;
  }

  static constexpr auto kPause = 100ms;
  // Declaration order matters: bus_ and fake_ are built from dir_.path(), and fake_ also from
  // bus_.address(), which is therefore fixed before the bus runs. Destruction goes the other way,
  // so the directory outlives both.
  bustest::TempDir dir_;
  bustest::PrivateBus bus_{dir_.path()};
  bustest::FakeManager fake_{bus_.address(), dir_.path()};
};

// Each entry of a results list answers one attempt. The table shows canceled, invalid and timeout
// being tried again, a third bad result ending the operation, and dependency ending it at once.
// The error names the last result only: invalid, timeout, collected reports "collected".
TEST_F(SystemdBusTest, JobResultSequences) {
  struct Case {
    std::string results;  // JSON list for the start job
    std::string error;    // "" for success
    size_t attempts;
  };
  const Case cases[] = {
      {R"(["done"])", "", 1},
      {R"(["canceled", "canceled", "done"])", "", 3},
      {R"(["invalid", "timeout", "collected"])", "start unit web (after 3 attempts): collected", 3},
      {R"(["canceled", "canceled", "canceled"])", "start unit web (after 3 attempts): canceled", 3},
      {R"(["dependency"])", "start unit web (after 1 attempts): dependency", 1},
      {R"(["early:canceled", "early:done"])", "", 2},
  };
  auto m = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.results);
    // The recorded calls are cleared for each case, since the comparison below expects this case's
    // attempts and nothing else.
    fake_.ClearCalls();
    fake_.SetScript(R"({"units": {"web.service": {"jobs": {"start": )" + c.results + "}}}}");
    const auto start = std::chrono::steady_clock::now();
    auto st = m->Start("web");
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    // This builds c.attempts copies of the same line, so three attempts must show three identical
    // StartUnit calls with no ResetFailedUnit between them.
    EXPECT_EQ(fake_.Calls(), Calls(c.attempts, "StartUnit web.service replace"));
    // Three attempts need at least two pauses, 200 ms; a single attempt needs 0 ms and passes
    // trivially. Only a lower bound is checked, so a slow machine does not fail the test.
    EXPECT_GE(took, kPause * (c.attempts - 1)) << "one pause between two attempts";
  }
}

// A start or restart that fails on the start limit is answered with one ResetFailedUnit and the
// same job again. A second hit is final and reported as "failed" after 2 attempts. Stop and reload
// get no such recovery, nor does a start that failed for another reason, such as exit-code.
TEST_F(SystemdBusTest, StartLimitRecovery) {
  struct Case {
    std::string op;
    std::string results;
    std::string error;
    Calls calls;
  };
  const Case cases[] = {
      {"start",
       R"(["failed:start-limit-hit", "done"])",
       "",
       {"StartUnit web.service replace", "ResetFailedUnit web.service",
        "StartUnit web.service replace"}},
      {"restart",
       R"(["failed:start-limit", "done"])",
       "",
       {"RestartUnit web.service replace", "ResetFailedUnit web.service",
        "RestartUnit web.service replace"}},
      {"start",
       R"(["failed:start-limit-hit", "failed:start-limit-hit"])",
       "start unit web (after 2 attempts): failed",
       {"StartUnit web.service replace", "ResetFailedUnit web.service",
        "StartUnit web.service replace"}},
      {"start",
       R"(["failed:exit-code"])",
       "start unit web (after 1 attempts): failed",
       {"StartUnit web.service replace"}},
      {"stop",
       R"(["failed:start-limit-hit"])",
       "stop unit web (after 1 attempts): failed",
       {"StopUnit web.service replace"}},
      {"reload",
       R"(["failed:start-limit-hit"])",
       "reload unit web (after 1 attempts): failed",
       {"ReloadUnit web.service replace"}},
  };
  auto m = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.results);
    fake_.ClearCalls();
    // The operation's name becomes the key under "jobs", so for restart the script reads {"jobs":
    // {"restart": [...]}}.
    fake_.SetScript(R"({"units": {"web.service": {"jobs": {")" + c.op + "\": " + c.results +
                    "}}}}");
    // The last branch takes whatever is not start, restart or stop, so a new operation in the
    // table needs a branch of its own here.
    Status st = c.op == "start"     ? m->Start("web")
                : c.op == "restart" ? m->Restart("web")
                : c.op == "stop"    ? m->Stop("web")
                                    : m->Reload("web");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    // The comparison covers order as well as content: the reset must lie between the two attempts.
    EXPECT_EQ(fake_.Calls(), c.calls);
  }
}

// The first script stalls at once, so there is no result to quote. The second gives "canceled"
// before stalling, and the text then carries that last result. The 600 ms limit leaves room for
// the 100 ms pause before the second attempt.
TEST_F(SystemdBusTest, TimeOutTexts) {
  auto m = Open(600ms);
  fake_.SetScript(R"({"units": {"web.service": {"jobs": {"start": ["stall"]}}}})");
  auto st = m->Start("web");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "start unit web timed out after 1 attempts: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline));

  fake_.SetScript(R"({"units": {"web.service": {"jobs": {"start": ["canceled", "stall"]}}}})");
  st = m->Start("web");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "start unit web timed out after 2 attempts (last result \"canceled\"): context "
            "deadline exceeded");
}

// A bare name such as "web" means web.service, while "web.socket" and "idle.service" are taken as
// they stand. A masked unit counts as absent, and a reloading one as active.
TEST_F(SystemdBusTest, PropertiesAndExists) {
  fake_.SetScript(R"({"units": {
      "web.service": {"load": "loaded", "active": "active", "pid": 4242},
      "idle.service": {"load": "loaded", "active": "inactive"},
      "busy.service": {"active": "reloading"},
      "hidden.service": {"load": "masked"},
      "odd.service": {"load": ""},
      "web.socket": {"active": "active"}}})");
  auto m = Open();
  struct Case {
    std::string unit;
    bool exists, active;
  };
  const Case cases[] = {
      {"web", true, true},        {"idle", true, false},         {"busy", true, true},
      {"hidden", false, false},   {"missing", false, false},     {"odd", true, false},
      {"web.socket", true, true}, {"idle.service", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    // An unknown unit is an ordinary answer of false, not an error, which is why the results are
    // dereferenced directly.
    EXPECT_EQ(*m->Exists(c.unit), c.exists);
    EXPECT_EQ(*m->IsActive(c.unit), c.active);
  }
  EXPECT_EQ(*m->MainPID("web"), 4242);
  EXPECT_EQ(*m->MainPID("missing"), 0);
  // A unit the manager does not know refuses jobs with its own message.
  auto st = m->Start("missing");
  ASSERT_FALSE(st);
  // A refused call keeps the manager's message unchanged, without the "start unit ... (after N
  // attempts)" text that a failed job gets.
  EXPECT_EQ(st.error().text(), "Unit missing.service not found.");
}

TEST_F(SystemdBusTest, ReconnectsAfterTheBusRestarts) {
  fake_.SetScript(R"({"units": {"web.service": {"active": "active"}}})");
  auto m = Open();
  // This query shows the first connection working, so the later ones really meet a lost
  // connection.
  ASSERT_TRUE(*m->IsActive("web"));

  // The fake lives on the bus, so it stops before it and starts after it. The manager m is left
  // holding a connection to the daemon that has gone.
  fake_.Stop();
  bus_.Stop();
  ASSERT_TRUE(bus_.Start());
  ASSERT_TRUE(fake_.Start());

  // Both threads find the connection gone; one repairs it, the other uses the repaired one.
  bool a = false, b = false;
  std::thread other([&] { b = *m->IsActive("web"); });
  a = *m->IsActive("web");
  // The join comes before b is read; without it the read would race with the thread's write.
  other.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  fake_.ClearCalls();
  EXPECT_TRUE(m->Restart("web"));
  // Exactly one call may appear: a job after the repair must not be sent twice.
  EXPECT_EQ(fake_.Calls(), Calls{"RestartUnit web.service replace"});
}

// Here a job is the first call to meet the dead connection, with no query to repair it beforehand.
// It must reconnect and still reach the manager exactly once.
TEST_F(SystemdBusTest, JobReconnectsWhenTheBusIsGoneBeforeTheCall) {
  fake_.SetScript(R"({"units": {"web.service": {}}})");
  auto m = Open();
  fake_.Stop();
  bus_.Stop();
  ASSERT_TRUE(bus_.Start());
  ASSERT_TRUE(fake_.Start());
  fake_.ClearCalls();
  EXPECT_TRUE(m->Start("web"));
  EXPECT_EQ(fake_.Calls(), Calls{"StartUnit web.service replace"});
}

TEST_F(SystemdBusTest, ClosedManagerRefusesEverything) {
  fake_.SetScript(R"({"units": {"web.service": {"active": "active"}}})");
  auto m = Open();
  m->Close();
  // A second Close must be harmless.
  m->Close();
  auto st = m->Start("web");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemd dbus connection is closed");
  // The two queries differ once closed: IsActive still yields a value, false, while MainPID yields
  // an error.
  EXPECT_FALSE(*m->IsActive("web"));
  EXPECT_FALSE(m->MainPID("web"));
  EXPECT_TRUE(fake_.Calls().empty());
}

// When booted_dir does not exist, Open succeeds, jobs report success without doing anything, and
// queries answer false or 0. The fake is scripted as active with pid 9, so an answer taken from
// the bus would show up.
TEST_F(SystemdBusTest, DisabledWithoutSystemdDirectory) {
  fake_.SetScript(R"({"units": {"web.service": {"active": "active", "pid": 9}}})");
  DBusSystemdOptions o;
  o.booted_dir = dir_.path() + "/no-systemd";
  o.bus_address = bus_.address();
  auto m = NewDBusSystemd(o);
  ASSERT_TRUE(m->Open());
  EXPECT_TRUE(m->Start("web"));
  EXPECT_TRUE(m->Stop("web"));
  EXPECT_TRUE(m->Reload("web"));
  EXPECT_TRUE(m->Restart("web"));
  EXPECT_FALSE(*m->IsActive("web"));
  EXPECT_FALSE(*m->Exists("web"));
  EXPECT_EQ(*m->MainPID("web"), 0);
  EXPECT_TRUE(fake_.Calls().empty());
  m->Close();
}

// This needs no fixture, so it runs even without dbus-daemon. The booted directory exists, which
// rules out the disabled mode and forces a real connection attempt.
TEST(SystemdBus, OpenFailsWithoutABus) {
  bustest::TempDir dir;
  DBusSystemdOptions o;
  o.booted_dir = dir.path();
  o.bus_address = "unix:path=" + dir.path() + "/no-bus";
  auto m = NewDBusSystemd(o);
  auto st = m->Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no such file or directory");
}

// A job result that cannot be stored (the allocation fails inside the bus library's signal
// callback) costs that job its result, never the process: the wait ends at its deadline and the
// connection goes on serving.
TEST_F(SystemdBusTest, FailureInsideTheSignalCallbackStaysInside) {
  // The unusual length lets the injected fault pick out the allocation for this string and leave
  // others alone.
  const std::string result(7777, 'x');
  auto m = Open(1s);
  fake_.SetScript(R"({"units": {"web.service": {"jobs": {"start": [")" + result +
                  R"("]}}, "ok.service": {}}})");
  {
    // One byte more than the length, 7778, accounts for the string's terminating null. The block
    // ends the fault before the next job starts.
    faults::FailAllocationsOfSize fail(result.size() + 1);
    auto st = m->Start("web");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().text();
  }
  auto st = m->Start("ok");
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace vigil::supervisor
