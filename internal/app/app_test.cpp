/*
 * Runs the main loop, App::Run, on the test's own thread with fakes in place of servers, watchers
 * and the rule checker. A test sets the knobs of FakeProvider, then steers the loop from the
 * on_serving hook, which Run calls on that same thread once a pass is serving: the hook triggers a
 * reload, requests a stop or starts an operator thread that does so. The fakes record calls in a
 * shared Journal, which the assertions read after Run has returned. Journal and provider must
 * outlive a teardown thread that is left running.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/pipeline/testing/fakes.h"
#include "internal/supervisor/testing/standalone.h"

namespace vigil::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything the fakes saw, in order.
struct Journal {
  // Guards events, because teardowns run on the watchdog's threads while the main loop may be
  // adding entries of its own.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  int Count(const std::string& e) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  // Counts the server stops that have returned. The "server stop" event is added on entry, so
  // during a hanging teardown the event is there and this count lags behind.
  std::atomic<int> stops_finished{0};
};

// Holds the journal by reference and the hang flag by pointer, so both must stay alive until Stop
// has returned, even on a detached teardown thread.
class FakeServer : public server::Server {
 public:
  FakeServer(Journal& j, std::shared_ptr<l7prot::Limiter> limiter, std::atomic<bool>* hang)
      : j_(j), limiter_(std::move(limiter)), hang_(hang) {}
  Status Start() override {
    j_.Add("server start");
    return {};
  }
  void Stop() override {
    j_.Add("server stop");
    while (hang_ != nullptr && hang_->load()) std::this_thread::sleep_for(5ms);
    // The last use of the journal in Stop, so a test that waits for this count knows that the
    // teardown has finished with it.
    ++j_.stops_finished;
  }
  std::shared_ptr<l7prot::Limiter> limiter_seen() const { return limiter_; }

 private:
  Journal& j_;
  std::shared_ptr<l7prot::Limiter> limiter_;
  std::atomic<bool>* hang_;
};

// The pipeline's rule checker, journaling the close of the persistent store.
class FakeRules : public pipeline::testing::FakeRules {
 public:
  explicit FakeRules(Journal& j) : j_(j) {}
  // Run calls this only on the way out after a stop signal, not on a reload, so the event marks
  // where the final stop begins.
  Status ClosePersistentStorage() override {
    j_.Add("close store");
    return {};
  }

 private:
  Journal& j_;
};

// Lets Run get as far as a started server and then fail: the configuration watches are set up only
// after the server accepts.
class FailingWatcher : public file_watch::IFileWatcher {
 public:
  void Stop() override {}
  Status WatchFiles(file_watch::ActionOnAdd, file_watch::EventCallback,
                    const std::vector<std::string>&) override {
    return Fail("FileWatcher error: watch failed");
  }
};

class NullWatcher : public file_watch::IFileWatcher {
 public:
  void Stop() override {}
  Status WatchFiles(file_watch::ActionOnAdd, file_watch::EventCallback,
                    const std::vector<std::string>&) override {
    return {};
  }
};

class NullDirWatcher : public file_watch::IPlainDirWatcher {
 public:
  void Stop() override {}
  // Success here matters for the rule set directory, where a failed watch ends the run; for the
  // YAML directory Run would only log a warning.
  Status WatchDir(file_watch::EventCallback, const std::string&,
                  const std::vector<std::string>&) override {
    return {};
  }
};

// The attack-mode service without its socket and store.
class NullUam : public uam::Server {
 public:
  Status Start() override { return {}; }
  void Stop() override {}
  bool IsEnabled() override { return false; }
  uam::MatchResult MatchRequest(std::string_view, const std::vector<std::string>&) override {
    return {};
  }
  void RecordHit(int64_t) override {}
};

class CountingCmdServer : public clirpc::CmdServer {
 public:
  CountingCmdServer(Journal& j, bool fail) : j_(j), fail_(fail) {}
  Status Start() override {
    j_.Add("cmd start");
    if (fail_) return Fail("listen unixpacket: address already in use");
    return {};
  }
  // Appears in the journal only if Start succeeded, because Run registers the stop after a
  // successful start.
  void Stop() override { j_.Add("cmd stop"); }

 private:
  Journal& j_;
  bool fail_;
};

// The production provider with the slots a test needs replaced.
class FakeProvider : public DefaultDependenciesProvider {
 public:
  explicit FakeProvider(Journal& j) : j_(j) {}

  Result<appconfig::Config> LoadConfig(const std::string&) override {
    // Numbers the loads from 1. A reload loads twice, once to check the files while the old pass
    // serves and once to build the next pass, so three passes make 1 + 2 + 2 = 5 loads.
    const int call = ++config_loads;
    if (fail_config || (fail_load_at && fail_load_at(call))) {
      return Fail("open /etc/kelvara-vigild/vigild.conf: permission denied");
    }
    appconfig::Config c;
    // Without this Run would skip the configuration watches, and fail_watch would have no effect.
    c.RunConfigWatch = true;
    // The YAML engine is not one of the replaced services: Run builds it directly from this path
    // and reloads it in every pass.
    c.YamlRulesPath = "/nonexistent/rules";
    c.CaptchaListUrl = "https://example.invalid/x";
    c.TokenPath = "/nonexistent/token";
    c.StatSendUrl = "http://127.0.0.1:9/api/v2/send-message/GENERAL_METRICS";
    c.KelvarLicensePath = "/nonexistent/license";
    c.Warnings = warnings;
    return c;
  }
  std::shared_ptr<reload_coalescer::IReloadCoalescer> CreateReloadCoalescer() override {
    // Kept in the provider so that a test can trigger a reload directly, without going through the
    // control server.
    coalescer = reload_coalescer::New(10ms);
    return coalescer;
  }
  std::shared_ptr<l7prot::Manager> CreateL7Manager() override {
    j_.Add("l7 create");
    // The real manager, with its files in the test's directory.
    l7 = l7prot::New({[this](l7prot::ManagerOptions& o) {
      o.data_dir = l7_dir + "/data";
      o.window_dir = l7_dir + "/cache";
      o.memcache_path = l7_dir + "/l7prot_memcache.yml";
    }});
    return l7;
  }
  std::shared_ptr<uam::Server> CreateUamServer() override {
    j_.Add("uam create");
    return std::make_shared<NullUam>();
  }
  std::unique_ptr<clirpc::CmdServer> CreateCmdServer(const std::string&,
                                                     clirpc::NewRootFunc) override {
    // The command root is dropped, so no commands are served. Tests that need the reload function
    // take it from the root factory, which Run calls itself.
    return std::make_unique<CountingCmdServer>(j_, fail_cmd);
  }
  std::shared_ptr<file_watch::IFileWatcher> CreateFileWatcher() override {
    if (fail_watch) return std::make_shared<FailingWatcher>();
    return std::make_shared<NullWatcher>();
  }
  Result<std::shared_ptr<verdict::Service>> CreateVerdictService(
      const verdict::Config&, std::shared_ptr<captcha_defender::ICaptchaDefender>) override {
    return std::make_shared<pipeline::testing::FakeVerdict>();
  }
  Status InitWhitelistedDomains(const std::string&,
                                std::shared_ptr<file_watch::IFileWatcher>) override {
    return {};
  }
  std::shared_ptr<file_watch::IPlainDirWatcher> CreateDirWatcher() override {
    return std::make_shared<NullDirWatcher>();
  }
  std::shared_ptr<modsecurity::RulesChecker> CreateRulesChecker(
      const modsecurity::Config&, std::shared_ptr<file_watch::IFileWatcher>) override {
    return std::make_shared<FakeRules>(j_);
  }
  std::unique_ptr<server::Server> CreateServer(const server::Config&,
                                               std::shared_ptr<verdict::Service>,
                                               std::shared_ptr<modsecurity::RulesChecker>,
                                               std::shared_ptr<yamlrules::Engine>,
                                               std::shared_ptr<l7prot::Limiter> limiter,
                                               std::shared_ptr<uam::Server>) override {
    // One entry for each pass, in order, which lets a test compare the limiter that successive
    // servers were given.
    limiters.push_back(limiter);
    return std::make_unique<FakeServer>(j_, limiter, &hang_teardown);
  }

  // The plain knobs are to be set before Run starts; what a test changes while the loop runs is
  // atomic, like hang_teardown, or read through a callback such as fail_load_at.
  bool fail_config = false;
  std::vector<std::string> warnings;
  std::atomic<int> config_loads{0};
  std::function<bool(int call)> fail_load_at;
  bool fail_cmd = false;
  bool fail_watch = false;
  std::atomic<bool> hang_teardown{false};
  std::shared_ptr<reload_coalescer::IReloadCoalescer> coalescer;
  std::shared_ptr<l7prot::Manager> l7;
  std::string l7_dir;
  std::vector<std::shared_ptr<l7prot::Limiter>> limiters;

 private:
  Journal& j_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vigil-app-{}", getpid());
    fs::create_directories(dir_);
    log_ = dir_ / "errors.log";
    // Sends the log to a file of this test, which Log() reads back; this has to come before Run,
    // whose messages several tests check.
    ASSERT_TRUE(
        logging::LogInitialize("info", false, (dir_ / "access.log").string(), log_).has_value());
    provider_ = std::make_shared<FakeProvider>(journal_);
    // The L7 manager is real and takes its directories from l7_dir when Run creates it, so the
    // path is set and the directories are made beforehand.
    provider_->l7_dir = (dir_ / "l7").string();
    fs::create_directories(dir_ / "l7" / "data");
    fs::create_directories(dir_ / "l7" / "cache");
    app_ = std::make_unique<App>("/nonexistent/vigild.conf", "1.46.0", provider_,
                                 std::make_shared<captcha_defender::EventStorage>());
    app_->set_rule_set_dir((dir_ / "modsecurity.d").string());
  }
  void TearDown() override {
    // Logging is initialised again before the directory that holds its files is removed.
    ASSERT_TRUE(logging::LogInitialize("info", true, "", "").has_value());
    fs::remove_all(dir_);
  }
  std::string Log() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Journal journal_;
  std::shared_ptr<FakeProvider> provider_;
  std::unique_ptr<App> app_;
  fs::path dir_;
  fs::path log_;
  std::shared_ptr<supervisor::Supervisor> sup_ =
      std::make_shared<supervisor::fakes::StandaloneSupervisor>("1.46.0");
};

TEST_F(AppTest, FailuresAndTheirExitKinds) {
  struct Case {
    const char* name;
    // A pointer to member lets each row name the one provider knob it switches on.
    bool FakeProvider::*flag;
    // Whether Run marks the failure with ExitGracefully. The configuration error is marked, while
    // the control server and watcher errors are returned without the mark.
    bool graceful;
    std::string text;
    std::string reason;  // what the entry point logs: one level of unwrapping
  };
  // The rows differ in their wrapping. Unwrapping the configuration error removes only the
  // graceful mark, so its text stays whole; for the control server it removes the "failed to start
  // cmd server" prefix; the watcher error is not wrapped, and its text is unchanged.
  const Case cases[] = {
      {"config", &FakeProvider::fail_config, true,
       "failed to load config: open /etc/kelvara-vigild/vigild.conf: permission denied",
       "failed to load config: open /etc/kelvara-vigild/vigild.conf: permission denied"},
      {"cmd server", &FakeProvider::fail_cmd, false,
       "failed to start cmd server: listen unixpacket: address already in use",
       "listen unixpacket: address already in use"},
      {"watcher", &FakeProvider::fail_watch, false, "FileWatcher error: watch failed",
       "FileWatcher error: watch failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new App and a provider whose other knobs are still off, so the fixture is
    // rebuilt here in addition to the framework's own SetUp and TearDown.
    SetUp();
    (*provider_).*(c.flag) = true;
    auto st = app_->Run(sup_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Is(ErrorKind::kExitGracefully), c.graceful);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().Unwrap().text(), c.reason);
    TearDown();
  }
}

TEST_F(AppTest, ReloadsReuseProcessWideServicesAndStopInOrder) {
  std::atomic<int> serving{0};
  app_->set_on_serving([&](int n) {
    serving = n;
    if (n < 3) {
      // The hook runs before the loop starts to wait, so both triggers are pending by then. Begin
      // drains what is left when the reload is taken up, which keeps the count at three passes.
      provider_->coalescer->Trigger();
      provider_->coalescer->Trigger();  // two requests, one reload
    } else {
      RequestStop();
    }
  });
  ASSERT_TRUE(app_->Run(sup_).has_value());
  EXPECT_EQ(serving.load(), 3);
  EXPECT_EQ(journal_.Count("l7 create"), 1);
  EXPECT_EQ(journal_.Count("uam create"), 1);
  EXPECT_EQ(journal_.Count("cmd start"), 1);
  EXPECT_EQ(journal_.Count("server start"), 3);
  // Two stops come from the passes replaced by reloads and one from the final teardown.
  EXPECT_EQ(journal_.Count("server stop"), 3);
  ASSERT_EQ(provider_->limiters.size(), 3u);
  // The same limiter in all passes shows that the L7 manager outlives a reload instead of being
  // built again with the server.
  for (auto& l : provider_->limiters) EXPECT_EQ(l, provider_->limiters.front());
  // On a stop signal the store closes before the teardown, and the control server stops last.
  auto& ev = journal_.events;
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  // On a reload the new pass's server starts (taking over the sockets) before the old one stops,
  // so that requests are judged all along.
  const auto second_start =
      std::find(std::find(ev.begin(), ev.end(), "server start") + 1, ev.end(), "server start");
  EXPECT_LT(second_start - ev.begin(), pos("server stop"));
  // The journal has 11 entries here and ends with "close store", "server stop", "cmd stop" at 8, 9
  // and 10, so the check reads 8 < 9.
  EXPECT_LT(pos("close store"), static_cast<long>(ev.size()) - 2);
  EXPECT_EQ(ev[ev.size() - 2], "server stop");
  EXPECT_EQ(ev.back(), "cmd stop");
  EXPECT_NE(Log().find("SIGINT/SIGTERM received, stopping"), std::string::npos);
}

// A configuration typo followed by a reload keeps the running pass (and the process) instead of
// ending the daemon with status 0; the control command that asked is told why.
TEST_F(AppTest, ReloadWithBrokenConfigurationKeepsTheRunningPass) {
  clirpc::ReloadFunc reload;
  app_->set_root_factory([&](auto, auto, auto, clirpc::ReloadFunc r) {
    // Run calls the factory during the first pass, before on_serving, so the function is set by
    // the time the operator thread uses it.
    reload = r;
    return clirpc::NewRootFunc();
  });
  std::atomic<bool> broken{false};
  provider_->fail_load_at = [&](int) { return broken.load(); };
  std::string refused;
  std::thread operator_thread;
  app_->set_on_serving([&](int n) {
    // Pass 2 calls the hook as well; without this test it would start a second operator thread.
    // The request cannot be made in the hook itself, as it would block the very loop that has to
    // answer it.
    if (n == 1) {
      // The operator works while the main loop serves.
      operator_thread = std::thread([&] {
        broken = true;
        std::vector<std::string> warnings;
        // Returns once the checking load has failed. Attempt 1 built the running pass, so this
        // request waits for attempt 2, which is the check, and gets its refusal.
        auto st = reload(warnings);
        refused = st ? "" : st.error().text();
        // Cleared only after the refusal has been reported, so the first request cannot see a
        // repaired configuration.
        broken = false;
        // This request waits for attempt 3 or later. The check is attempt 3 and reports nothing
        // when it succeeds; the pass built next is attempt 4, and its Finish releases the wait.
        EXPECT_TRUE(reload(warnings).has_value());
        RequestStop();
      });
    }
  });
  auto st = app_->Run(sup_);
  operator_thread.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(refused,
            "reload refused, the running configuration stays in force: failed to load config: "
            "open /etc/kelvara-vigild/vigild.conf: permission denied");
  // One start for the first pass and one for the accepted reload; the refused one ends before a
  // server is created.
  EXPECT_EQ(journal_.Count("server start"), 2);
  EXPECT_EQ(journal_.Count("server stop"), 2);
  EXPECT_NE(Log().find("reload: failed to load config: open /etc/kelvara-vigild/vigild.conf: "
                       "permission denied; keeping the running configuration"),
            std::string::npos);
}

// `cli reload` waits for the reload it asked for: it reports the configuration's warnings (also
// logged at start and on every reload), and a rule set that failed to build fails the reload with
// the reason, while the last good rule set keeps judging.
TEST_F(AppTest, ReloadReportsWarningsAndRuleSetFailures) {
  // The second argument puts the supervisor in Tessark mode. Outside that mode Run reports success
  // without looking at the rule set status.
  sup_ = std::make_shared<supervisor::fakes::StandaloneSupervisor>("1.46.0", true);
  const std::string warning =
      "unknown key \"sockt\" in /etc/kelvara-vigild/vigild.conf at line 3 is ignored";
  provider_->warnings = {warning};
  // The main loop reads rules through the status callback while the operator thread replaces it.
  std::mutex mu;
  modsecurity::RuleSetStatus rules{"ok", 12, ""};
  app_->set_rule_set_status([&] {
    std::lock_guard lock(mu);
    return rules;
  });
  clirpc::ReloadFunc reload;
  app_->set_root_factory([&](auto, auto, auto, clirpc::ReloadFunc r) {
    reload = r;
    return clirpc::NewRootFunc();
  });
  std::vector<std::string> warnings;
  Status first, second;
  std::thread operator_thread;
  app_->set_on_serving([&](int n) {
    if (n != 1) return;
    operator_thread = std::thread([&] {
      first = reload(warnings);
      {
        std::lock_guard lock(mu);
        // Changed between the two requests: a pass reads the status just before it reports, so the
        // second reload sees this state although the configuration itself loads.
        rules = {"kept last good rule set", 12,
                 "/etc/kelvara-vigild/modsecurity.d/10-typo.conf:1: "
                 "unknown directive \"SecRuel\""};
      }
      // A failed reload fills in the warnings too, so a separate vector keeps those of the first
      // reload for the check below.
      std::vector<std::string> ignored;
      second = reload(ignored);
      RequestStop();
    });
  });
  ASSERT_TRUE(app_->Run(sup_).has_value());
  operator_thread.join();
  EXPECT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(warnings, std::vector<std::string>{warning});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "rule set failed to build, keeping the last good one (12 rules): "
            "/etc/kelvara-vigild/modsecurity.d/10-typo.conf:1: unknown directive \"SecRuel\"");
  // Logged at start and on each of the two reloads.
  const std::string log = Log();
  size_t count = 0;
  // The step past each match makes the next search find a later line instead of the same one.
  for (size_t pos = 0; (pos = log.find("WARNING: " + warning, pos)) != std::string::npos; ++pos) {
    ++count;
  }
  // Three, although the configuration is loaded five times: the checking load before each reload
  // does not log its warnings.
  EXPECT_EQ(count, 3u) << log;
}

// A stop signal while `cli reload` waits for its reload ends the wait at once: the daemon's stop
// is never held up by a control client.
TEST_F(AppTest, StopEndsAWaitingReload) {
  clirpc::ReloadFunc reload;
  app_->set_root_factory([&](auto, auto, auto, clirpc::ReloadFunc r) {
    reload = r;
    return clirpc::NewRootFunc();
  });
  Status waited;
  std::thread operator_thread;
  app_->set_on_serving([&](int n) {
    if (n != 1) return;
    operator_thread = std::thread([&] {
      std::vector<std::string> warnings;
      waited = reload(warnings);
    });
    // The reload request reaches the main loop together with the stop signal, which wins.
    pollfd p{provider_->coalescer->C(), POLLIN, 0};
    // Waits up to 5 s until the operator's request is visible on the coalescer's descriptor;
    // stopping earlier could end the run before the request was made.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // Both descriptors are now ready at the loop's first poll, and Run looks at the stop signal
    // before the reload request.
    RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->Run(sup_).has_value());
  operator_thread.join();
  // Far below the 120 s that a control client may wait, so a wait that ran to its own limit would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), "reload not done: the daemon is stopping");
}

// Stray signals that would end the process by default are logged and ignored.
TEST_F(AppTest, StraySignalsAreLoggedAndIgnored) {
  app_->set_on_serving([&](int n) {
    if (n == 1) {
      // raise returns only after the handler has run, so all four signals are recorded before the
      // stop is requested. The loop logs ignored signals before it takes the stop, so none of the
      // lines is lost.
      for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) ::raise(sig);
      RequestStop();
    }
  });
  ASSERT_TRUE(app_->Run(sup_).has_value());
  const std::string log = Log();
  for (const char* name : {"SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM"}) {
    EXPECT_NE(log.find(std::string(name) + " received and ignored"), std::string::npos) << name;
  }
}

TEST_F(AppTest, OverrunningTeardownLogsStacksAndTheLoopGoesOn) {
  app_->set_watchdog_limit(100ms);
  // Set before Run so that the first pass's server hangs when the reload tears it down; starting a
  // server is not affected.
  provider_->hang_teardown = true;
  app_->set_on_serving([&](int n) {
    if (n == 1) {
      provider_->coalescer->Trigger();
    } else {
      // Pass 2 reaches this hook only after the watchdog has given up on the old teardown, so the
      // overrun has already been logged.
      provider_->hang_teardown = false;  // let the left-over teardown finish
      RequestStop();
    }
  });
  ASSERT_TRUE(app_->Run(sup_).has_value());
  // The left-over teardown still reads the fixture's flag and journal: let it finish first.
  for (int i = 0; i < 1000 && journal_.stops_finished < 2; ++i) std::this_thread::sleep_for(5ms);
  // One is the left-over teardown and the other the final one. The loop above allows about 5 s for
  // both.
  EXPECT_EQ(journal_.stops_finished, 2);
  std::string log = Log();
  EXPECT_NE(log.find("main: reload teardown exceeded 100ms; proceeding to keep the loop alive."),
            std::string::npos);
  EXPECT_NE(log.find("thread "), std::string::npos);  // the stack dump follows
  EXPECT_EQ(journal_.Count("server start"), 2);
}

}  // namespace
}  // namespace vigil::app
