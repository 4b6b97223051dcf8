#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace vigil::e2e {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, StatusOutputEnvironmentAndTimeout) {
  TempDir dir("support");
  Command cmd;
  cmd.argv = {"/bin/sh", "-c", "echo out:$A; echo err >&2; exit 3"};
  cmd.env = {"A=1"};
  RunResult r = RunCommand(cmd, dir.path());
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "out:1\n");
  EXPECT_EQ(r.err, "err\n");

  // Only the given environment unless inherited; standard error merged on request.
  cmd.argv = {"/bin/sh", "-c", "echo ${HOME:-none} $A >&2"};
  cmd.merge_stderr = true;
  EXPECT_EQ(RunCommand(cmd, dir.path()).out, "none 1\n");
  cmd.inherit_env = true;
  EXPECT_NE(RunCommand(cmd, dir.path()).out, "none 1\n");

  // Another file than argv[0] runs, with argv[0] as given.
  cmd = {};
  cmd.program = "/bin/sh";
  cmd.argv = {"multi-call", "-c", "echo $0"};
  EXPECT_EQ(RunCommand(cmd, dir.path()).out, "multi-call\n");

  cmd = {};
  cmd.argv = {"sleep", "30"};  // looked up in PATH
  cmd.timeout = 1s;
  EXPECT_EQ(RunCommand(cmd, dir.path()).code, 128 + SIGKILL);
  cmd.argv = {"/nonexistent/program"};
  EXPECT_EQ(RunCommand(cmd, dir.path()).code, -1);
}

TEST(Process, StopsTheWholeGroupAndReportsTheStatus) {
  TempDir dir("support");
  const auto out = dir / "out.txt";
  Process p;
  // The child ignores SIGTERM: Stop kills it after the grace time; its own child goes too.
  ASSERT_TRUE(
      p.Start({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo started; wait"}, out, {}, true));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out) == "started\n"; }, 5s));
  EXPECT_TRUE(p.Alive());
  EXPECT_FALSE(p.Wait(50ms));
  EXPECT_EQ(p.Stop(SIGTERM, 300ms), 128 + SIGKILL);
  EXPECT_FALSE(p.Running());

  ASSERT_TRUE(p.Start({"/bin/sh", "-c", "exit 7"}, out));
  EXPECT_EQ(p.Wait(5s), 7);
  EXPECT_EQ(p.Stop(), 7);  // already ended: its status
}

}  // namespace
}  // namespace vigil::e2e
