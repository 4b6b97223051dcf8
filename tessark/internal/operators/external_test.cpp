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
#include "tessark/internal/operators/test_support.h"
#include "tests/faults/alloc_faults.h"

namespace tessark::operators {
namespace {

using namespace std::chrono_literals;
using testing::FakeDns;

// Covers the two settled outcomes. The first lookup must bring back the TXT text as well as the
// kind, and the others must come out as not listed well inside their deadline.
TEST(Rbl, AnswersFromFakeServer) {
  FakeDns dns;
  auto r = NewCaresResolver(dns.Server());
  // A lambda, so that each lookup gets a fresh two seconds instead of what an earlier one left
  // over.
  auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };

  RblAnswer a = r->Lookup("listed.bl.example", deadline());
  EXPECT_EQ(a.kind, RblAnswer::Kind::kListed);
  EXPECT_TRUE(a.has_txt);
  EXPECT_EQ(a.txt, "spam source");

  EXPECT_EQ(r->Lookup("clean.bl.example", deadline()).kind, RblAnswer::Kind::kNotListed);
  // An address without a TXT record is a failed TXT lookup: not listed.
  EXPECT_EQ(r->Lookup("notxt.bl.example", deadline()).kind, RblAnswer::Kind::kNotListed);
}

// Counts this process's open descriptors. The iterator holds the directory open while it counts,
// so its own descriptor is in the number too. That cancels out when two counts are compared, which
// is the only use a count has here.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The resolver's callbacks run inside the C library: an allocation failure there does not
// unwind through it. The lookup ends, frees what it holds (its socket included), and throws the
// failure afterwards.
TEST(Rbl, AllocationFailureInACallbackIsThrownAfterTheLookup) {
  FakeDns dns;
  auto r = NewCaresResolver(dns.Server());
  auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };
  // Taken once the server and the resolver exist, so that whatever they hold open is part of the
  // baseline and only a descriptor left behind by the lookup changes the second count.
  const size_t descriptors = OpenDescriptors();
  {
    // Only the record's text is this long.
    vigil::faults::FailLargeAllocationsOnThisThread fail(FakeDns::kLongTxt.size() - 1);
    EXPECT_THROW((void)r->Lookup("longtxt.bl.example", deadline()), std::bad_alloc);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // The same resolver and the same name again, now that the block above has ended the injected
  // failure: one failed lookup must not spoil the next.
  RblAnswer a = r->Lookup("longtxt.bl.example", deadline());
  EXPECT_EQ(a.kind, RblAnswer::Kind::kListed);
  EXPECT_EQ(a.txt, FakeDns::kLongTxt);
}

TEST(Rbl, SlowServerTimesOut) {
  FakeDns dns(300ms);
  auto r = NewCaresResolver(dns.Server());
  auto start = std::chrono::steady_clock::now();
  // The deadline is 100ms while the server is set up with 300ms. The 250ms bound below lies
  // between the two, so a lookup that sat out the server's delay would fail it.
  RblAnswer a = r->Lookup("slow.bl.example", start + 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.kind, RblAnswer::Kind::kTimedOut);
  EXPECT_LT(took, 250ms);
}

// Gives each test a directory of its own for its scripts. The process id and the test name in the
// path keep test processes running side by side apart, and the directory goes away with everything
// in it after the test.
class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("inspect_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes an executable shell script and returns its path. The stream is a temporary, so the file
  // is closed at the end of that statement: Linux refuses to execute a file that is still open for
  // writing.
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
    // The argument carries a space, a semicolon and a command substitution. A shell in between
    // would split it or run it, so the printf case proves that it arrives untouched.
    auto res = RunInspector(Script("s" + std::to_string(i), cases[i].body), "a b;$(id)", {}, 5s);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->finished, cases[i].finished);
    EXPECT_EQ(res->exit_status, cases[i].status);
    EXPECT_EQ(res->output, cases[i].out);
  }
}

TEST_F(Inspector, DeadlineKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  // With exec the sleep takes over the shell's process, so the kill hits the sleep itself. A sleep
  // started as a child would outlive the killed shell.
  auto res = RunInspector(Script("slow", "echo 0; exec sleep 30"), "x", {}, 200ms);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Inspector, EnvironmentIsTheGivenOne) {
  // HOME is not among the given entries, so it expands to nothing and only "1-" is left. An
  // inherited environment would normally show up after the dash.
  auto res = RunInspector(Script("env", "printf '%s' \"$VIGIL_X-$HOME\""), "x", {"VIGIL_X=1"}, 5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->output, "1-");
}

TEST_F(Inspector, LargeOutputDoesNotBlock) {
  // The program writes 1000001 bytes, far more than a pipe holds by default, and only 16 are kept.
  // It can finish only if the reader goes on draining after those 16.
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
  // A name with a slash comes back without a look at the file system, so this path need not exist.
  EXPECT_EQ(*ResolveProgram("/bin/x", ""), "/bin/x");
  // A bare name found through a relative PATH entry is refused.
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failing ASSERT leaves the test at once and TearDown removes this directory.
  std::filesystem::current_path(dir_);
  auto rel = ResolveProgram("tool", "::/nonexistent");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().text(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace tessark::operators
