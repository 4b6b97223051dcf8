/*
 * Drives the control command tree end to end, as the control socket does, against a scripted
 * supervisor. A test sets the fake's fields, hands an argument list to a function made by NewRoot,
 * and compares the reply's output, error text and exit code with literal strings. The tree is
 * built anew for a run, so what carries over between runs is the fake supervisor, the trigger
 * counter and two process-wide states: the log level and the rule set state. The fixture restores
 * the first, and the test that changes the second clears it.
 */
#include "internal/cmdtree/root_cmd.h"

#include <gtest/gtest.h>

#include "internal/logging/logging.h"

namespace vigil::cmdtree {
namespace {

// Answers from its public fields instead of the system. An empty error string means success; a
// filled one makes the matching method fail with exactly that text, so a test can follow the
// message into the reply.
class FakeSupervisor final : public supervisor::Supervisor {
 public:
  Status Open() override { return {}; }
  void Close() override {}
  void Update(const supervisor::Config&) override {}
  Status ManageUnits(const std::function<void()>&) override { return {}; }
  void Deactivate() override {}
  bool IsTessarkMode() override { return false; }
  Result<supervisor::StatusInfo> GetStatus() override {
    if (!status_error.empty()) return Fail(status_error);
    return info;
  }
  Status Purge() override {
    ++purges;
    return {};
  }
  Result<std::string> ModuleLoadingStatus() override {
    if (!module_error.empty()) return Fail(module_error);
    return std::string("OK: Module loading is enabled and module is loaded.");
  }
  Status ModuleLoadingSet(std::string_view value) override {
    if (!set_error.empty()) return Fail(set_error);
    last_set = value;
    return {};
  }

  supervisor::StatusInfo info;
  std::string status_error, module_error, set_error, last_set;
  int purges = 0;
};

class RootCmdTest : public ::testing::Test {
 protected:
  // The loglevel cases change the level of the whole process, so it is kept here and restored
  // after the test.
  void SetUp() override { saved_ = logging::LogGetLevel(); }
  void TearDown() override {
    ASSERT_TRUE(logging::LogSetLevel(logging::LevelName(saved_)).has_value());
  }

  // Goes through NewRoot without a reload function, so `reload` falls back to the trigger and
  // shows up in triggers_. No l7prot manager is given; the commands run here do without one.
  clirpc::CmdResult Run(const std::vector<std::string>& args) {
    return NewRoot(
        sup_, [this] { ++triggers_; }, nullptr)(args);
  }

  std::shared_ptr<FakeSupervisor> sup_ = std::make_shared<FakeSupervisor>();
  int triggers_ = 0;
  logging::Level saved_{};
};

// The cases run in order and lean on it: "loglevel" without an argument prints the level that the
// case before it set, first debug, then warning. Letter case in the input does not matter: "DEBUG"
// and "Warning" are accepted and read back in lower case.
TEST_F(RootCmdTest, ServiceCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
    // Reload requests expected from this one command: 1 for `reload` and for a module-loading
    // write that succeeded, 0 for a `reload` refused over its argument.
    int triggers;
  };
  const Case cases[] = {
      {{"loglevel", "DEBUG"}, "", "", 0, 0},
      {{"loglevel"}, "debug\n", "", 0, 0},
      {{"loglevel", "Warning"}, "", "", 0, 0},
      {{"loglevel"}, "warning\n", "", 0, 0},
      {{"loglevel", "4"}, "", "Error: invalid log level value '4'\n", 1, 0},
      {{"loglevel", "info", "warning"}, "", "Error: accepts at most 1 arg(s), received 2\n", 1, 0},
      {{"reload"}, "", "", 0, 1},
      {{"reload", "now"},
       "",
       "Error: unknown command \"now\" for \"kelvara-qxctl reload\"\n",
       1,
       0},
      {{"status", "extra"},
       "",
       "Error: unknown command \"extra\" for \"kelvara-qxctl status\"\n",
       1,
       0},
      {{"purge"}, "", "", 0, 0},
      {{"module-loading", "status"},
       "OK: Module loading is enabled and module is loaded.\n",
       "",
       0,
       0},
      {{"module-loading", "enable"}, "", "", 0, 1},
      {{"filters"},
       "FILTER   AVAILABLE  DESCRIPTION\n"
       "verdict  yes        IPSET lookup\n"
       "uam      no         Under Attack Mode\n"
       "l7prot   no         L7 rate limiter\n",
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    triggers_ = 0;
    auto r = Run(c.args);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(triggers_, c.triggers);
  }
  // A single case purges, so a total of 1 also shows that no other command in the table calls
  // Purge.
  EXPECT_EQ(sup_->purges, 1);
  EXPECT_EQ(sup_->last_set, "enable");
}

// A group has nothing to do but print its help, which counts as exit code 1 while stderr stays
// empty. Help asked from a leaf command, as with `status --help`, gives 0.
TEST_F(RootCmdTest, GroupsPrintHelpWithExitCodeOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"module-loading"}, {"--help"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stdout_text.find("Available Commands:"), std::string::npos);
    EXPECT_EQ(r.stderr_text, "");
  }
  auto root = Run({});
  EXPECT_TRUE(root.stdout_text.starts_with("Control interface for kelvara-vigild\n"));
  // Sorted by name, with the generated help command and the level names filled in.
  const auto pos = [&](std::string_view s) { return root.stdout_text.find(s); };
  EXPECT_LT(pos("  filters "), pos("  help "));
  EXPECT_LT(pos("  help "), pos("  loglevel "));
  EXPECT_LT(pos("  reload "), pos("  reopen-logs "));
  EXPECT_LT(pos("  reopen-logs "), pos("  status "));
  EXPECT_NE(pos("(allowed: debug|error|fatal|info|trace|warning)"), std::string::npos);

  auto leaf = Run({"status", "--help"});
  EXPECT_EQ(leaf.exit_code, 0);
}

TEST_F(RootCmdTest, SupervisorFailuresArePrinted) {
  // All three failures are armed at once; a case meets just the one its command runs into.
  // `filters` reports the status error, as it depends on GetStatus.
  sup_->status_error = "failed to detect environment";
  sup_->module_error = "Module loading is enabled, but module is not loaded.";
  sup_->set_error = "open /usr/share/x: permission denied";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"status"}, "Error: failed to detect environment\n"},
      {{"filters", "--json"}, "Error: failed to detect environment\n"},
      {{"module-loading", "status"},
       "Error: Module loading is enabled, but module is not loaded.\n"},
      {{"module-loading", "disable"}, "Error: open /usr/share/x: permission denied\n"},
  };
  for (const auto& c : cases) {
    triggers_ = 0;
    auto r = Run(c.args);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(triggers_, 0);  // a failed write requests no reload
  }
}

// `reload` waits for the reload it asked for: the configuration's warnings are printed, and a
// reload that did not take effect (a configuration or rule set that does not load) fails with its
// reason.
TEST_F(RootCmdTest, ReloadPrintsWarningsAndFailures) {
  Status outcome;
  std::vector<std::string> warnings;
  int reloads = 0;
  auto run = [&](const std::vector<std::string>& args) {
    // Both ways to reload are supplied, so the trigger count still at 0 in the end proves that the
    // reload function takes the trigger's place.
    return NewRoot(
        sup_, [this] { ++triggers_; }, nullptr,
        [&](std::vector<std::string>& w) {
          ++reloads;
          w = warnings;
          return outcome;
        })(args);
  };
  warnings = {"unknown key \"sockt\" in /etc/kelvara-vigild/vigild.conf at line 3 is ignored"};
  auto ok = run({"reload"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.stdout_text, "");
  EXPECT_EQ(ok.stderr_text,
            "WARNING: unknown key \"sockt\" in /etc/kelvara-vigild/vigild.conf at line 3 is "
            "ignored\n");
  // The warnings stay set, so the failing run must print them first and the error after them.
  outcome = Fail(
      "rule set failed to build, keeping the last good one (12 rules): /etc/x.conf:1: unknown "
      "directive");
  auto failed = run({"reload"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.stderr_text,
            "WARNING: unknown key \"sockt\" in /etc/kelvara-vigild/vigild.conf at line 3 is "
            "ignored\nError: rule set failed to build, keeping the last good one (12 rules): "
            "/etc/x.conf:1: unknown directive\n");
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(triggers_, 0);
}

TEST_F(RootCmdTest, StatusAndFiltersJson) {
  sup_->info.platform.modularity_mode = "nginx";
  sup_->info.platform.active_engine = "modsec";
  // nginx goes in first but comes out second: the units are printed sorted by name.
  sup_->info.units["nginx"] = {true, true};
  sup_->info.units["kelvara-edgeveil"] = {false, true};
  sup_->info.module.loaded = true;
  sup_->info.module.module_path = "/usr/lib/nginx/modules/x.so";
  sup_->info.daemon = {"info", "1.46.0"};
  auto r = Run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  // Fields not set above come out with their defaults, so the text pins down the full list of
  // members and their order; a member added to the output or moved in it has to change here too.
  EXPECT_EQ(r.stdout_text, R"({
  "config": {
    "edgeveil_enabled": false,
    "edgeveil_mode": ""
  },
  "platform": {
    "modularity_mode": "nginx",
    "should_proxy_be_running": false,
    "is_cpanel": false,
    "is_pxs_enabled": false,
    "is_pxs_being_enabled": false,
    "is_cw": false,
    "is_force_tessark": false,
    "is_tessark4cpanel": false,
    "is_cw_hybrid": false,
    "is_redhat": false,
    "has_apache": false,
    "module_load_enabled": false,
    "modules_supported": false,
    "active_engine": "modsec"
  },
  "units": {
    "kelvara-edgeveil": {
      "active": false,
      "expected": true
    },
    "nginx": {
      "active": true,
      "expected": true
    }
  },
  "module": {
    "loaded": true,
    "module_path": "/usr/lib/nginx/modules/x.so",
    "configs": []
  },
  "daemon": {
    "log_level": "info",
    "version": "1.46.0"
  },
  "rule_engine": {
    "state": "not started",
    "rules_loaded": 0,
    "last_error": ""
  }
}
)");

  // The rule engine's state as the rule checker last published it.
  modsecurity::ProcessRuleSetState().Set(
      {"kept last good rule set", 912, "/etc/x.conf:3: unknown directive \"secruel\""});
  auto kept = Run({"status"});
  // The state belongs to the process, so it is cleared before the checks, where a failing one
  // cannot leave it behind for other tests.
  modsecurity::ProcessRuleSetState().Set({});
  EXPECT_NE(kept.stdout_text.find(R"(  "rule_engine": {
    "state": "kept last good rule set",
    "rules_loaded": 912,
    "last_error": "/etc/x.conf:3: unknown directive \"secruel\""
  }
})"),
            std::string::npos)
      << kept.stdout_text;

  // With the status filled in above, uam and l7prot are available too, where the empty status of
  // the table case gave verdict alone.
  auto f = Run({"filters", "--json"});
  EXPECT_EQ(f.stdout_text, R"({
  "filters": [
    {
      "name": "verdict",
      "available": true,
      "description": "IPSET lookup"
    },
    {
      "name": "uam",
      "available": true,
      "description": "Under Attack Mode"
    },
    {
      "name": "l7prot",
      "available": true,
      "description": "L7 rate limiter"
    }
  ]
}
)");
}

}  // namespace
}  // namespace vigil::cmdtree
