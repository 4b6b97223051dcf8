// The real daemon on a demo configuration (scripts/demo-config) in a temporary directory: its
// attack-mode API driven with libcurl and the curl program, requests on the WAF socket through
// the attack-mode gate, the `uam` commands through the real `cli`, and restarts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "internal/msgmodsec/message.h"
#include "internal/uamclient/uamclient.h"
#include "pkg/sqlite/sqlite.h"
#include "tests/rulechecker/waf_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vigil::msgmodsec::Action;

// A file that does not exist reads as an empty string, which Daemon::Start relies on while it
// polls for a log that the daemon has yet to create.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The code stays -1 when the program could not be spawned, and is also -1 when a signal ended it.
struct Output {
  std::string out, err;
  int code = -1;
};

// Runs a program with extra environment entries; output captured through files.
Output Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const fs::path& scratch) {
  std::vector<std::string> env_s = env;
  // The child gets just the given entries and this PATH, nothing from the test's own environment.
  // It has to be added before the pointers are taken, since growing the vector would move the
  // strings.
  env_s.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The file names are fixed and truncated by each call, so two calls must not run at the same
  // time on one scratch directory.
  const std::string out = (scratch / "spawn.out").string(), err = (scratch / "spawn.err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Output r;
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  // Waits without a limit, and the output files are read only after it: by then the program has
  // written all it is going to write.
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Owns at most one daemon process on a prepared demo directory and can start it again after a
// stop. All runs append to one log file, and log_mark_ separates the finished runs from the
// current one. A Stop has to come between two Starts, or the pid of the first process is lost.
class Daemon {
 public:
  explicit Daemon(fs::path demo) : demo_(std::move(demo)) {}
  ~Daemon() { Stop(SIGTERM); }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      // Set after the fork, so the variables reach the daemon but never the test process.
      setenv("VIGILD_ROOT", (demo_ / "root").c_str(), 1);
      // Hits reach the store every second.
      setenv("KVZ_UAM_FLUSH_PERIOD", "1", 1);
      const std::string out = (demo_ / "daemon.out").string();
      // Append mode keeps the earlier runs in the file; truncating it would make log_mark_ point
      // past the new run's text.
      freopen(out.c_str(), "a", stdout);
      freopen(out.c_str(), "a", stderr);
      execl(VIGIL_DAEMON_BINARY, "kelvara-vigild", "-f", (demo_ / "vigild.conf").c_str(),
            "-log2stdout", "-loglevel", "debug", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the test program's exit
      // handlers in the forked copy; the parent then sees the child end and Start returns false.
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The search begins at the mark, as the ready line of an earlier run would otherwise report
      // a daemon that is still starting.
      if (Log().find("main: vigild is ready", log_mark_) != std::string::npos) return true;
      // A daemon that died during start-up is reaped here, which ends the wait early instead of
      // after 30 seconds.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    // On a time-out pid_ stays set, so the destructor still ends the process.
    return false;
  }

  // Ends the daemon with `sig` and waits for it; the next Start reads the log from here on.
  void Stop(int sig) {
    // Makes a second Stop harmless, such as the destructor's after an explicit one. Without it
    // kill would get -1, which addresses every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(20ms);
    }
    // Zero means that the daemon still runs after 30 seconds. When the loop above has reaped it,
    // this call fails with -1 instead and no signal is sent.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // Taken after the process has ended, so its last shutdown lines fall before the mark.
    log_mark_ = Log().size();
  }

  std::string Log() const { return ReadFile(demo_ / "daemon.out"); }
  std::string UamSocket() const { return (demo_ / "root/var/run/wardenagent/uam.sock").string(); }
  std::string WafSocket() const { return (demo_ / "run/waf.sock").string(); }
  std::string Root() const { return (demo_ / "root").string(); }
  std::string DataDir() const { return (demo_ / "root/var/lib/kelvara/vigild").string(); }
  std::string CacheDir() const { return (demo_ / "root/var/cache/kelvara/vigild").string(); }

 private:
  fs::path demo_;
  pid_t pid_ = -1;
  // Byte offset in daemon.out at which the current run's output begins; 0 until the first Stop.
  size_t log_mark_ = 0;
};

// One exchange on the WAF socket: a browser-like request for `host` and `target`.
std::optional<vigil::msgmodsec::Response> Waf(const std::string& sock, const std::string& host,
                                              const std::string& target) {
  // The host goes into both the server name and the Host header, so that the two never name
  // different sites.
  vigil::msgmodsec::RequestPhase req = vigil::rulechecker_test::Request("77", target);
  req.server_name = host;
  for (auto& h : req.headers) {
    if (h.key == "Host") h.value = host;
  }
  vigil::rulechecker_test::WafClient client(sock);
  return client.Send(req);
}

// Every test gets a fresh demo directory and a running daemon of its own, so rule ids start at 1
// and attack mode starts switched off.
class UamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("VIGIL_SOURCE_DIR");
    // Skipping here also skips the test body, but TearDown still runs, with no daemon and an empty
    // dir_.
    if (src == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set: run through ctest";
    // The pid keeps test processes that run in parallel apart. The removal clears what an earlier
    // process with the same pid may have left.
    dir_ = fs::temp_directory_path() / fmt::format("vigil-uam-e2e-{}", getpid());
    fs::remove_all(dir_);
    const std::string cmd =
        fmt::format("{}/scripts/demo-config {} >/dev/null", src, (dir_ / "demo").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    daemon_ = std::make_unique<Daemon>(dir_ / "demo");
    ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  }
  void TearDown() override {
    // The daemon has to end before its directory goes, since its destructor still reads the log
    // there and the process has its stores in it.
    daemon_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Output Curl(const std::vector<std::string>& args) {
    // The -w format adds a newline and the status code after the body. A JSON body that ends in a
    // newline is therefore followed by a blank line and "200", while an empty 204 answer gives
    // "\n204".
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--unix-socket",
                                     daemon_->UamSocket(),
                                     "-H",
                                     "X-Kelvar-Caller: admin",
                                     "-H",
                                     "X-Kelvar-Domain-Owned: yes",
                                     "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, {}, dir_);
  }
  Output Cli(std::vector<std::string> args) {
    // The binary's path becomes argv[0]. VIGILD_ROOT points the command at the same root as the
    // daemon, so both work on one installation.
    args.insert(args.begin(), CLI_PATH);
    return Spawn(args, {"VIGILD_ROOT=" + daemon_->Root()}, dir_);
  }

  fs::path dir_;
  std::unique_ptr<Daemon> daemon_;
};

// One long scenario whose steps build on each other: curl creates rule 1, the client library rule
// 2, the command line rule 3, and rule 4 comes after the deletion of rule 2. Moving a step changes
// the ids and tables expected further down.
TEST_F(UamE2E, RulesThroughTheApiTheGateAndTheCommands) {
  struct stat st {};
  ASSERT_EQ(::stat(daemon_->UamSocket().c_str(), &st), 0);
  // Only the socket's owner may connect, so no group or other bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Built once and used across the restarts below, as the socket path stays the same.
  const vigil::uamclient::Client api(daemon_->UamSocket());
  EXPECT_EQ(api.ListRules("", "", 0).error().text(),
            "service_disabled: UAM is disabled on this server (Settings.enabled=false)");
  // Off: the gate never answers.
  auto resp = Waf(daemon_->WafSocket(), "shop.test", "/wp-login.php");
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);

  Output r = Curl({"-X", "PUT", "-d", R"({"enabled":true})", "http://uam/uam/v1/service/settings"});
  EXPECT_EQ(r.out, "{\"enabled\":true}\n\n200") << r.err;
  r = Curl(
      {"-X", "POST", "-d",
       R"({"domain":"shop.test","cookie_ttl":"30m","label":"login","paths":{"mode":"include","matchers":[{"value":"/wp-login.php","condition":"prefix"}]}})",
       "http://uam/uam/v1/rules"});
  EXPECT_EQ(r.out,
            "{\"id\":1,\"owner\":\"admin\",\"active\":true,\"label\":\"login\",\"domain\":"
            "\"shop.test\",\"cookie_ttl\":\"30m\",\"paths\":{\"mode\":\"include\",\"matchers\":[{"
            "\"value\":\"/wp-login.php\",\"condition\":\"prefix\"}]}}\n\n201")
      << r.err;
  auto other = api.CreateRule(R"({"domain":"blog.test","cookie_ttl":"1h"})");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->ID, 2);
  // Only the label and the active flag are sent; the domain and the lifetime must keep their
  // values, as the table printed later shows.
  auto changed = api.UpdateRule(2, R"({"label":"whole site","active":false})");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->Active);
  auto rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[1].Label, "whole site");

  // The gate: a matching request meets the challenge, others pass.
  resp = Waf(daemon_->WafSocket(), "shop.test", "/wp-login.php?redirect_to=%2F");
  // The rule's prefix is "/wp-login.php", so the query string behind it must not prevent the
  // match. The answer has to carry the id "77" that Waf put into the request.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->action, Action::SPLASH) << daemon_->Log();
  EXPECT_EQ(resp->id, "77");
  resp = Waf(daemon_->WafSocket(), "shop.test", "/index.php");
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);
  resp = Waf(daemon_->WafSocket(), "blog.test", "/index.php");  // its rule is inactive
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->action, Action::SPLASH);
  // Asks which rule would match without sending a request through the gate. It must not count as a
  // hit: the counter below is still expected to be 1.
  auto id = api.Test("shop.test/wp-login.php");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);

  // The shown challenge is counted, once the counter task has flushed.
  std::vector<vigil::uam::Counter> counters;
  // The flush period is one second, so 20 seconds leave room for a slow machine. If no counter
  // ever appears the loop ends with an empty list and the size check below fails.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = api.Counters("", "", 0, "1h");
    ASSERT_TRUE(c) << c.error().text();
    if (!c->empty()) {
      counters = *c;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].ID, 1);
  // Exactly one, from the single request that was answered with SPLASH; the requests that passed
  // add nothing.
  EXPECT_EQ(counters[0].Hits, 1u);

  // The same through the control socket.
  r = Cli({"uam", "counters", "--since", "1h"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only rules with hits are listed, so rule 2 is absent. Columns are as wide as their widest cell
  // plus two spaces.
  EXPECT_EQ(r.out, "ID  ACTIVE  DOMAIN     HITS  LABEL\n1   true    shop.test  1     login\n");
  r = Cli({"uam", "add", R"({"domain":"cli.test","cookie_ttl":"2h"})"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": 3,"), std::string::npos) << r.out;
  r = Cli(
      {"uam", "edit", "3",
       R"({"paths":{"mode":"exclude","matchers":[{"value":"/static/","condition":"prefix"}]}})"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Cli({"uam", "test", "cli.test/static/a.css"});
  EXPECT_EQ(r.out, "No matching rule\n");
  r = Cli({"uam", "test", "cli.test/cart.php"});
  EXPECT_NE(r.out.find("\"domain\": \"cli.test\""), std::string::npos) << r.out << r.err;
  r = Cli({"uam", "list"});
  // The last row ends in spaces because the lifetime column is padded even before an empty label.
  EXPECT_EQ(r.out,
            "ID  OWNER  ACTIVE  DOMAIN     COOKIE_TTL  LABEL\n"
            "1   admin  true    shop.test  30m         login\n"
            "2   admin  false   blog.test  1h          whole site\n"
            "3   admin  true    cli.test   2h          \n");
  r = Cli({"uam", "delete", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Rule 2 is already gone at this point: deleting a missing rule answers 204 as well, not 404.
  r = Curl({"-X", "DELETE", "http://uam/uam/v1/rules/2"});
  EXPECT_EQ(r.out, "\n204");
  r = Cli({"uam", "settings", "visibility"});
  EXPECT_EQ(r.out, "{\n  \"allowed_for_users\": false\n}\n");

  // An acknowledged write survives a kill -9 right after it, and a normal restart.
  auto last = api.CreateRule(R"({"domain":"crash.test","cookie_ttl":"10s"})");
  ASSERT_TRUE(last);
  // SIGKILL cannot be caught, so nothing is written on the way out. The rule is found again only
  // if it was in the store before CreateRule returned.
  daemon_->Stop(SIGKILL);
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules) << rules.error().text();
  std::vector<int64_t> ids;
  for (const auto& rule : *rules) ids.push_back(rule.ID);
  // The new rule got 4: the id of the deleted rule 2 is not given out again.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 4}));
  daemon_->Stop(SIGTERM);
  // The whole log can be searched, because the earlier stop was a SIGKILL and cannot have written
  // this line.
  EXPECT_NE(daemon_->Log().find("INFO: uam: server stopped"), std::string::npos);
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 3u);
  // The switch is stored as well as the rules; it was turned on before both restarts.
  EXPECT_EQ(api.Settings()->Enabled, true);
}

// Sends malformed, oversized and wrongly typed bodies and checks for each the status, the exact
// message and that the service goes on answering. At the end only the one valid rule may exist.
TEST_F(UamE2E, HostilePayloads) {
  const vigil::uamclient::Client api(daemon_->UamSocket());
  // The API refuses rule calls while attack mode is off, which would hide the validation messages
  // under test.
  ASSERT_TRUE(api.SetSettings(true));
  const std::string injection = "x'); DROP TABLE rules; --";
  // `want` is the full message and also decides the expected status: a text that starts with "rule
  // " stands for 404, the others for 400.
  struct Case {
    std::string method, path, body, want;
  };
  // Two bodies are megabytes long: 3 << 20 is 3,145,728 opening braces, and 2 << 20 is a label of
  // 2,097,152 characters. The second is well-formed JSON and still gets the "must be a JSON
  // object" answer. In the row with the quoted SQL text in both domain and cookie_ttl, only
  // cookie_ttl is refused, since a domain may hold such text. The rows that patch rule 1 run after
  // a rule has been stored.
  const std::vector<Case> cases = {
      {"POST", "/uam/v1/rules", "[]", "request body must be a JSON object"},
      {"POST", "/uam/v1/rules", "{\"domain\":", "request body must be a JSON object"},
      {"POST", "/uam/v1/rules", std::string(3 << 20, '{'), "request body must be a JSON object"},
      {"POST", "/uam/v1/rules",
       "{\"domain\":\"a.test\",\"cookie_ttl\":\"1h\",\"label\":\"" + std::string(2 << 20, 'x') +
           "\"}",
       "request body must be a JSON object"},
      {"POST", "/uam/v1/rules", R"({"domain":["a.test"],"cookie_ttl":"1h"})",
       "domain must be a string"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":3600})",
       "cookie_ttl must be a string"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"1h","label":{}})",
       "label must be a string"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"1h","id":7})",
       "field \"id\" is read-only and cannot be set by the client"},
      {"POST", "/uam/v1/rules", R"({"domain":"a.test","cookie_ttl":"1h","owner":"root"})",
       "field \"owner\" is read-only and cannot be set by the client"},
      {"POST", "/uam/v1/rules",
       R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":"include","matchers":[{"value":"(?P<x","condition":"query_regex"}]}})",
       "paths.matchers[0].value must be a valid regex"},
      {"POST", "/uam/v1/rules",
       "{\"domain\":\"" + injection + "\",\"cookie_ttl\":\"" + injection + "\"}",
       "cookie_ttl must be a valid duration string (e.g. \"60m\")"},
      {"POST", "/uam/v1/rules",
       R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":")" + injection +
           R"(","matchers":[]}})",
       "paths.mode must be one of: include, exclude"},
      {"POST", "/uam/v1/rules",
       R"({"domain":"a.test","cookie_ttl":"1h","paths":{"mode":"include","matchers":[{"value":"/","condition":")" +
           injection + R"("}]}})",
       "paths.matchers[0].condition: invalid"},
      {"PATCH", "/uam/v1/rules/1%20OR%201=1", R"({"active":true})", "rule \"1 OR 1=1\" not found"},
      {"PATCH", "/uam/v1/rules/99999999999999999999", R"({"active":true})",
       "rule \"99999999999999999999\" not found"},
      {"PATCH", "/uam/v1/rules/1", R"({"active":"true"})", "active must be a boolean"},
      {"PATCH", "/uam/v1/rules/1", R"({"domain":"b.test"})", "unknown field \"domain\""},
      {"PUT", "/uam/v1/service/settings", R"({"enabled":1})", "enabled must be a boolean"},
      {"PUT", "/uam/v1/service/settings", "{\"enabled\":true,\"" + injection + "\":1}",
       "unknown field \"" + injection + "\""},
  };
  // Texts with SQL metacharacters in every field are stored as they are, never run.
  auto stored =
      api.CreateRule("{\"domain\":\"" + injection + "\",\"cookie_ttl\":\"1h\",\"label\":\"" +
                     injection + "\",\"paths\":{\"mode\":\"include\",\"matchers\":[{\"value\":\"" +
                     injection + "\",\"condition\":\"contains\"}]}}");
  ASSERT_TRUE(stored) << stored.error().text();
  // Reading the text back unchanged shows that the quote and the semicolon were kept as data.
  EXPECT_EQ(stored->Domain, injection);

  for (const auto& c : cases) {
    // Cut to 80 characters, since a failure would otherwise print a body of megabytes.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    const std::string body_file = (dir_ / "body").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it. The body goes through a file because the kernel limits the length
    // of a single program argument, and --data-binary sends it unaltered.
    std::ofstream(body_file) << c.body;
    Output r = Curl({"-X", c.method, "--data-binary", "@" + body_file, "http://uam" + c.path});
    // The last newline is the one added by the -w format, so the split holds even when the body
    // contains newlines of its own.
    const size_t nl = r.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << r.err;
    const std::string code = r.out.substr(nl + 1);
    EXPECT_EQ(code, c.want.starts_with("rule ") ? "404" : "400");
    // With exceptions turned off a body that is not JSON gives a discarded value, which fails the
    // is_object check instead of throwing out of the test.
    auto doc = nlohmann::json::parse(r.out.substr(0, nl), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out.substr(0, 200);
    EXPECT_EQ(doc.value("message", ""), c.want);
    // The service still answers.
    ASSERT_TRUE(api.Settings()) << daemon_->Log();
  }
  auto rules = api.ListRules("", "", 0);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);  // nothing else was stored
  EXPECT_EQ((*rules)[0].Label, injection);
  EXPECT_TRUE((*rules)[0].Active);
  ASSERT_TRUE((*rules)[0].Paths);
  EXPECT_EQ((*rules)[0].Paths->Matchers[0].Value, injection);
  EXPECT_EQ(api.Settings()->Enabled, true);
}

// Files set aside next to `path` ("<name>.damaged-...").
std::vector<std::string> SetAside(const std::string& path) {
  // Looks only at the direct entries of the parent directory, which must exist or the iterator
  // throws.
  std::vector<std::string> out;
  const std::string name = fs::path(path).filename().string() + ".damaged-";
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path().filename().string().starts_with(name)) out.push_back(e.path().string());
  }
  return out;
}

void WriteJunk(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The same 16,384 bytes on every run, beginning 0, 138, 25, so the file lacks the header text
  // that an SQLite database starts with. The largest product is about 130 million and fits an int.
  for (int i = 0; i < 16384; ++i) out.put(static_cast<char>((i * 7919) % 251));
}

// Covers two kinds of damage: whole files that cannot be opened as stores, then single rows that
// do not decode inside stores that open normally.
TEST_F(UamE2E, DamagedStoresTurnOffOnlyTheirFeature) {
  // The files must not be in use while they are replaced, and the daemon reads them anew when it
  // starts.
  daemon_->Stop(SIGTERM);
  const std::string uam_db = daemon_->DataDir() + "/uam.db";
  const std::string l7_db = daemon_->DataDir() + "/l7prot.db";
  const std::string window = daemon_->CacheDir() + "/l7prot.db";
  WriteJunk(uam_db);
  fs::remove_all(l7_db);
  // Creates the store's path itself as a directory with something in it, a different kind of
  // damage from the junk bytes. The window file has the same file name but lies in the cache
  // directory, so the two are counted apart below.
  fs::create_directories(l7_db + "/x");
  WriteJunk(window);

  // The daemon starts and judges; each damaged file is kept and replaced by a fresh one.
  const size_t mark = daemon_->Log().size();
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  // Only the lines of this start are examined; the log still holds the first run.
  const std::string log = daemon_->Log().substr(mark);
  EXPECT_NE(log.find("ERROR: uam: store \"" + uam_db + "\" is damaged ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: l7prot: store \"" + l7_db + "\" is damaged (a directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: l7prot: window-state file \"" + window + "\" is damaged ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: l7prot: opened persistent store"), std::string::npos) << log;
  EXPECT_EQ(SetAside(uam_db).size(), 1u);
  EXPECT_EQ(SetAside(l7_db).size(), 1u);
  EXPECT_EQ(SetAside(window).size(), 1u);
  auto resp = Waf(daemon_->WafSocket(), "shop.test", "/index.php");
  // Any answer will do here: the point is that requests are still judged with damaged stores on
  // disk.
  ASSERT_TRUE(resp);
  Output r = Cli({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"damaged_stores\": ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"" + uam_db + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"" + l7_db + "\""), std::string::npos) << r.out;
  const vigil::uamclient::Client api(daemon_->UamSocket());
  ASSERT_EQ(api.Settings()->Enabled, false);  // fresh: attack mode is off

  // A row that does not decode is left out of matching but still listed and deleted.
  ASSERT_TRUE(api.SetSettings(true));
  ASSERT_TRUE(api.CreateRule(R"({"domain":"shop.test","cookie_ttl":"1h"})"));
  ASSERT_EQ(Cli({"l7prot", "service", "enable"}).code, 0);
  // Both rows are created through the normal commands and are the first in their fresh stores, so
  // the statements below can address them as id 1.
  ASSERT_EQ(Cli({"l7prot", "add", R"({"label":"bad","domains":["shop.test"]})"}).code, 0);
  daemon_->Stop(SIGTERM);
  {
    // The inner scope lets go of both databases before the daemon starts again. '{broken' is not
    // JSON at all, while '[7]' is valid JSON whose element is a number where a domain name
    // belongs.
    auto db = vigil::sqlite::Db::Open(uam_db);
    ASSERT_TRUE(db && (*db)->Exec("UPDATE rules SET paths = '{broken' WHERE id = 1"));
    auto l7 = vigil::sqlite::Db::Open(l7_db);
    ASSERT_TRUE(l7 && (*l7)->Exec("UPDATE rules SET domains = '[7]' WHERE id = 1"));
  }
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  resp = Waf(daemon_->WafSocket(), "shop.test", "/wp-login.php");
  ASSERT_TRUE(resp);
  // The rule has no path limits and names this domain, so it would match if its row could be
  // decoded.
  EXPECT_NE(resp->action, Action::SPLASH);
  r = Cli({"uam", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The listing still shows the columns that can be read, which gives the user the id needed to
  // delete the row.
  EXPECT_NE(r.out.find("1   admin  true    shop.test  1h"), std::string::npos) << r.out;
  EXPECT_EQ(Cli({"uam", "delete", "1"}).code, 0);
  r = Cli({"l7prot", "list", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"error\": \"l7prot: unmarshal pattern list: "), std::string::npos)
      << r.out;
  EXPECT_EQ(Cli({"l7prot", "delete", "1"}).code, 0);
  EXPECT_EQ(Cli({"l7prot", "list", "--json"}).out, "[]\n");
  EXPECT_TRUE(api.ListRules("", "", 0)->empty());
}

// Shutdown must not wait for clients that connect and never send anything.
TEST_F(UamE2E, StopsWhileTheApiIsFlooded) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The usual soft limit of 1024 descriptors is too low for 1100 sockets, and the soft limit may
  // not exceed the hard one. The daemon was forked in SetUp and keeps the limit it had then.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> silent;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size - 1 characters are copied into a zeroed address, so the path stays terminated.
    daemon_->UamSocket().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      // A failed connect ends the flood without failing the test; the count below decides whether
      // enough connections were made.
      break;
    }
    silent.push_back(fd);
  }
  EXPECT_GT(silent.size(), 1024u);
  const auto start = std::chrono::steady_clock::now();
  daemon_->Stop(SIGTERM);
  // Stop resorts to SIGKILL only after 30 seconds, so finishing within 20 means that the daemon
  // ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(daemon_->Log().find("INFO: uam: server stopped"), std::string::npos);
  // Closed only now, so that the connections stayed open throughout the shutdown.
  for (int fd : silent) ::close(fd);
}

}  // namespace
