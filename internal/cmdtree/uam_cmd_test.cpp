/*
 * Runs the `uam` commands against a real service in the same process, over a Unix socket in a
 * temporary directory. The fixture prepares the directory, StartServer brings up the service when
 * a test wants one, and Run builds a small tree around UamCmd and passes the arguments through
 * RunTree. State lives in the service, not in the commands, so the steps within a test depend on
 * the ones before: the service flag must be enabled before rules can be listed, and rule ids
 * follow the order of creation.
 */
#include "internal/cmdtree/uam_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/cmdtree/root_cmd.h"
#include "internal/stat/stat.h"
#include "internal/uam/server.h"

namespace vigil::cmdtree {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UamCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stat::Stop();  // the service reports its switch
    // The process id keeps test processes that run side by side apart; what an earlier one with
    // the same id left is removed first.
    dir_ = fs::temp_directory_path() / ("vigil-uamcmd-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    sock_ = (dir_ / "uam.sock").string();
  }
  void TearDown() override {
    // Stopped before its directory goes away; tests that start no service have a null pointer
    // here.
    if (server_) server_->Stop();
    fs::remove_all(dir_);
  }
  void StartServer() {
    uam::ServerOptions o;
    // Far longer than a test takes, so hits are not written out by the timer in the middle of one.
    o.flush_every = 1h;
    server_ = uam::NewWithOptions(sock_, (dir_ / "data").string(), o);
    ASSERT_TRUE(server_->Start());
  }
  // Takes the arguments by value because it puts "uam" in front of them.
  clirpc::CmdResult Run(std::vector<std::string> args) {
    Command root("kelvara-qxctl", "Control interface for kelvara-vigild");
    root.AddCommand(UamCmd(sock_));
    root.AddHelpCommand();
    args.insert(args.begin(), "uam");
    return RunTree(root, args);
  }

  fs::path dir_;
  std::string sock_;
  std::shared_ptr<uam::Server> server_;
};

TEST_F(UamCmdTest, ServiceNotRunning) {
  // No service was started, so the socket file does not exist and the dial error reaches the user
  // with its path.
  const auto r = Run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "Error: uam request failed: dial unix " + sock_ +
                               ": connect: no such file or directory\n");
}

// No service runs here either: a check that let its argument through would end in a dial error
// instead of the expected text.
TEST_F(UamCmdTest, ArgumentChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"add", "[1]"},
       "Error: payload must be a JSON object: json: cannot unmarshal array into Go value of type "
       "map[string]json.RawMessage\n"},
      {{"edit", "0", "{}"}, "Error: id must be a positive integer, got \"0\"\n"},
      {{"edit", "x", "{}"}, "Error: id must be a positive integer, got \"x\"\n"},
      {{"delete", "-1"}, "Error: id must be a positive integer, got \"-1\"\n"},
      {{"settings", "service", "on"}, "Error: expected \"enable\" or \"disable\", got \"on\"\n"},
      {{"settings", "visibility", "Enable"},
       "Error: expected \"enable\" or \"disable\", got \"Enable\"\n"},
      {{"test"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"counters", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.stderr_text.starts_with(c.err)) << r.stderr_text;
  }
  // A group prints its help and answers 1.
  const auto r = Run({"settings"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stdout_text.find("visibility"), std::string::npos);
}

TEST_F(UamCmdTest, ManageRules) {
  StartServer();
  auto r = Run({"settings", "service"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "{\n  \"enabled\": false\n}\n");
  r = Run({"list"});
  EXPECT_EQ(r.stderr_text,
            "Error: service_disabled: UAM is disabled on this server (Settings.enabled=false)\n");
  r = Run({"settings", "service", "enable"});
  EXPECT_EQ(r.stdout_text, "{\n  \"enabled\": true\n}\n");

  r = Run({"add", R"({"domain":"example.com","cookie_ttl":"1h","label":"BF"})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "{\n  \"id\": 1,\n  \"owner\": \"admin\",\n  \"active\": true,\n  \"label\": \"BF\",\n"
            "  \"domain\": \"example.com\",\n  \"cookie_ttl\": \"1h\",\n  \"paths\": null\n}\n");
  r = Run({"add", "null"});  // reaches the service, which refuses it
  EXPECT_EQ(r.stderr_text, "Error: validation_failed: domain must be a non-empty hostname\n");
  // Gets id 2, as the refused payload used up none.
  r = Run(
      {"add",
       R"({"domain":"example.com","cookie_ttl":"2h","paths":{"mode":"include","matchers":[{"value":"/wp-login.php","condition":"prefix"}]}})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  r = Run({"edit", "1", R"({"cookie_ttl":"2h","active":false})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("\"active\": false"), std::string::npos);

  r = Run({"list"});
  // The label of rule 2 is empty, yet its TTL is still padded: 10 columns plus 2, less the 2 of
  // "2h", gives the 10 trailing blanks.
  EXPECT_EQ(r.stdout_text,
            "ID  OWNER  ACTIVE  DOMAIN       COOKIE_TTL  LABEL\n"
            "1   admin  false   example.com  2h          BF\n"
            "2   admin  true    example.com  2h          \n");
  r = Run({"list", "--json", "--domain", "none.test"});
  EXPECT_EQ(r.stdout_text, "[]\n");

  // Rule 1 is inactive by now, so the match has to be rule 2, whose path prefix covers the request
  // with its query string.
  r = Run({"test", "example.com/wp-login.php?x=1#frag"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_text.starts_with("[\n  {\n    \"id\": 2,")) << r.stdout_text;
  EXPECT_NE(
      r.stdout_text.find("\"matchers\": [\n        {\n          \"value\": \"/wp-login.php\""),
      std::string::npos)
      << r.stdout_text;
  r = Run({"test", "example.com/"});
  EXPECT_EQ(r.stdout_text, "No matching rule\n");

  // Both rules exist, but neither has shown a challenge, and the table holds the header alone.
  r = Run({"counters"});
  EXPECT_EQ(r.stdout_text, "ID  ACTIVE  DOMAIN  HITS  LABEL\n");
  r = Run({"counters", "12", "--since", "2h"});
  EXPECT_EQ(r.stderr_text,
            "Error: validation_failed: since must be one of: today, 1h, 4h, 24h, 4d, 7d\n");

  r = Run({"delete", "2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "");
  // A second delete of the same id succeeds as well.
  r = Run({"delete", "2"});
  EXPECT_EQ(r.exit_code, 0);
  r = Run({"settings", "visibility", "enable"});
  EXPECT_EQ(r.stdout_text, "{\n  \"allowed_for_users\": true\n}\n");
}

// Labels come from hosting users: a newline or an escape sequence in one is shown escaped in the
// tables, so that it can neither forge a row nor drive the administrator's terminal.
TEST_F(UamCmdTest, StoredTextIsEscapedInTables) {
  StartServer();
  ASSERT_EQ(Run({"settings", "service", "enable"}).exit_code, 0);
  // The doubled backslashes leave JSON escapes in the payload, so the service stores a real
  // newline, escape and bell character.
  auto r = Run({"add", R"({"domain":"example.com","cookie_ttl":"1h","label":")" +
                           std::string("x\\n99  admin  true    bank.test  1h          "
                                       "\\u001b]0;owned\\u0007\\u001b[2J") +
                           R"("})"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string escaped =
      "x\\n99  admin  true    bank.test  1h          \\u001b]0;owned\\u0007\\u001b[2J";
  r = Run({"list"});
  EXPECT_EQ(r.stdout_text,
            "ID  OWNER  ACTIVE  DOMAIN       COOKIE_TTL  LABEL\n"
            "1   admin  true    example.com  1h          " +
                escaped + "\n");
  server_->RecordHit(1);
  server_->Stop();  // writes the hit out
  // Same socket and data directory: the rule, the enabled flag and the hit have to survive the
  // restart for the next command to show them.
  StartServer();
  r = Run({"counters"});
  EXPECT_EQ(r.stdout_text,
            "ID  ACTIVE  DOMAIN       HITS  LABEL\n"
            "1   true    example.com  1     " +
                escaped + "\n");
  // JSON keeps the label as stored, escaped by the encoder.
  r = Run({"list", "--json"});
  EXPECT_NE(r.stdout_text.find(R"("label": ")" + escaped + "\""), std::string::npos)
      << r.stdout_text;
}

}  // namespace
}  // namespace vigil::cmdtree
