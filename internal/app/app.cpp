#include "internal/app/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/agent_comm/agent_comm.h"
#include "internal/app/stack_dump.h"
#include "internal/cnotifier/cnotifier.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/stat/stat.h"
#include "internal/statemgr/statemgr.h"
#include "internal/systemd/notify.h"
#include "internal/yamlrules/yamlrules.h"
#include "pkg/base/text.h"

namespace vigil::app {

namespace {

using logging::LogDebug;
using logging::LogError;
using logging::LogInfo;
using logging::LogWarning;

constexpr size_t kStackDumpLimit = 1048576;

// The stop-signal queue of capacity one: an eventfd written by the signal handler.
std::atomic<int> g_signal_fd{-1};

void OnStopSignal(int) {
  int saved = errno;
  uint64_t one = 1;
  int fd = g_signal_fd.load();
  if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
  errno = saved;
}

int SignalFd() {
  static std::once_flag once;
  std::call_once(once, [] { g_signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return g_signal_fd.load();
}

// Signals that would end the daemon by their default action although nothing here uses them
// (an operator's stray `kill -HUP`, a log rotator's USR1): they are logged and ignored.
constexpr std::pair<int, const char*> kIgnoredSignals[] = {
    {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
std::atomic<uint32_t> g_ignored_seen{0};
std::atomic<int> g_ignored_fd{-1};

void OnIgnoredSignal(int sig) {
  int saved = errno;
  for (size_t i = 0; i < std::size(kIgnoredSignals); ++i) {
    if (kIgnoredSignals[i].first == sig) g_ignored_seen.fetch_or(1u << i);
  }
  uint64_t one = 1;
  int fd = g_ignored_fd.load();
  if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
  errno = saved;
}

int IgnoredSignalFd() {
  static std::once_flag once;
  std::call_once(once, [] { g_ignored_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return g_ignored_fd.load();
}

// Logs the ignored signals that arrived since the last call.
void LogIgnoredSignals() {
  uint64_t v;
  while (::read(IgnoredSignalFd(), &v, sizeof(v)) == sizeof(v)) {
  }
  const uint32_t seen = g_ignored_seen.exchange(0);
  for (size_t i = 0; i < std::size(kIgnoredSignals); ++i) {
    if (seen & (1u << i)) {
      LogWarning("{} received and ignored (use the control command reload to reload)",
                 kIgnoredSignals[i].second);
    }
  }
}

void SubscribeStopSignals() {
  SignalFd();
  IgnoredSignalFd();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = OnIgnoredSignal;
  ign.sa_flags = SA_RESTART;
  sigemptyset(&ign.sa_mask);
  for (const auto& [sig, name] : kIgnoredSignals) ::sigaction(sig, &ign, nullptr);
}

// Takes one stop signal from the queue, if one is there.
bool TakeSignal() {
  uint64_t v;
  int fd = SignalFd();
  if (::read(fd, &v, sizeof(v)) != sizeof(v)) return false;
  // An eventfd counts; give back all but one so that a second signal stays queued.
  if (v > 1) {
    uint64_t rest = v - 1;
    (void)!::write(fd, &rest, sizeof(rest));
  }
  return true;
}

// The services of one pass, kept together so that an overrunning teardown thread keeps its own
// objects alive while the next pass is built.
struct Pass {
  appconfig::Config config;
  std::shared_ptr<file_watch::IFileWatcher> file_watcher;
  std::shared_ptr<file_watch::IPlainDirWatcher> dir_watcher;
  std::shared_ptr<modsecurity::RulesChecker> rules;
  std::shared_ptr<captcha_defender::ICaptchaDefender> defender;
  std::shared_ptr<verdict::Service> verdict;
  std::shared_ptr<yamlrules::Engine> yaml;
  std::unique_ptr<server::Server> server;

  void Teardown() {
    if (server) server->Stop();
    if (file_watcher) file_watcher->Stop();
    if (dir_watcher) dir_watcher->Stop();
    cnotifier::Stop();
  }
};

// Runs the registered process-wide stops in reverse order on every way out of Run.
class StopStack {
 public:
  ~StopStack() { RunAll(); }
  void Push(std::function<void()> f) { stops_.push_back(std::move(f)); }
  void RunAll() {
    while (!stops_.empty()) {
      auto f = std::move(stops_.back());
      stops_.pop_back();
      f();
    }
  }

 private:
  std::vector<std::function<void()>> stops_;
};

// How long `cli reload` waits for its reload: a pass may wait out the previous teardown (15 s)
// and restart web servers; the front end's own time-out is 180 s.
constexpr auto kReloadWaitLimit = std::chrono::seconds(120);

// Tells a control client what became of the reload it asked for. The main loop numbers every
// attempt to load the configuration as it begins one, draining the pending reload requests at
// the same moment: a request waits for the first attempt numbered after it, which is the first
// one to read the files after the request was made, and its request is never dropped unseen.
class ReloadTracker {
 public:
  explicit ReloadTracker(std::shared_ptr<reload_coalescer::IReloadCoalescer> coalescer)
      : coalescer_(std::move(coalescer)) {}

  // The main loop: drops the pending requests and numbers the attempt that answers them.
  uint64_t Begin() {
    std::lock_guard lock(mu_);
    coalescer_->Drain();
    return ++begun_;
  }

  // The main loop: the attempt is serving (or was refused).
  void Finish(uint64_t attempt, std::vector<std::string> warnings, Status status) {
    std::lock_guard lock(mu_);
    finished_ = attempt;
    warnings_ = std::move(warnings);
    status_ = std::move(status);
    cv_.notify_all();
  }

  // The daemon stops: nobody waits any longer.
  void Shutdown() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  // The control thread: asks for a reload and waits for its outcome.
  Status Request(std::vector<std::string>& warnings, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    const uint64_t wanted = begun_ + 1;
    if (!stopping_) coalescer_->Trigger();
    const bool done = cv_.wait_for(lock, limit, [&] { return stopping_ || finished_ >= wanted; });
    if (finished_ >= wanted) {
      warnings = warnings_;
      return status_;
    }
    if (!done) {
      return Failf("reload not done within {}: its outcome will be in the error log",
                   base::FormatDuration(limit));
    }
    return Fail("reload not done: the daemon is stopping");
  }

 private:
  std::shared_ptr<reload_coalescer::IReloadCoalescer> coalescer_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t begun_ = 0;
  uint64_t finished_ = 0;
  std::vector<std::string> warnings_;
  Status status_;
  bool stopping_ = false;
};

// Whether the rule set that the pass built (in rule-engine mode) is the one in force.
Status RuleSetOutcome(const modsecurity::RuleSetStatus& rules) {
  if (rules.state == "ok" || rules.last_error.empty()) return {};
  if (rules.state == "kept last good rule set") {
    return Failf("rule set failed to build, keeping the last good one ({} rules): {}",
                 rules.rules_loaded, rules.last_error);
  }
  return Failf("rule set failed to build, serving without rules: {}", rules.last_error);
}

clirpc::NewRootFunc UnavailableRoot() {
  return [](const std::vector<std::string>&) {
    return clirpc::CmdResult{"", "Error: control commands are not available\n", 1};
  };
}

}  // namespace

void RequestStop() {
  uint64_t one = 1;
  (void)!::write(SignalFd(), &one, sizeof(one));
}

bool StopWithWatchdog(std::function<void()> teardown, std::chrono::nanoseconds limit) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread t([state, teardown = std::move(teardown)] {
    teardown();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (state->cv.wait_for(lock, limit, [&] { return state->done; })) {
    lock.unlock();
    t.join();
    return true;
  }
  lock.unlock();
  // The only thread ever left running: it owns its pass's objects through the closure.
  t.detach();
  std::string dump = DumpAllThreadStacks(kStackDumpLimit);
  LogError("main: reload teardown exceeded {}; proceeding to keep the loop alive. {}\n{}",
           base::FormatDuration(limit), "Stacks of all threads:", dump);
  return false;
}

App::App(std::string config_path, std::string version, std::shared_ptr<DependenciesProvider> deps,
         std::shared_ptr<captcha_defender::EventStorage> event_storage)
    : config_path_(std::move(config_path)),
      version_(std::move(version)),
      deps_(std::move(deps)),
      event_storage_(std::move(event_storage)),
      control_socket_path_(paths::Fixed(paths::kControlSocket)),
      rule_set_dir_(paths::Fixed(paths::kRuleSetDir)),
      rule_set_status_([] { return modsecurity::ProcessRuleSetState().Get(); }) {}

Status App::Run(std::shared_ptr<supervisor::Supervisor> sup) {
  SubscribeStopSignals();
  StopStack stops;

  auto coalescer = deps_->CreateReloadCoalescer();
  stops.Push([coalescer] { coalescer->Close(); });
  systemd::Init();
  auto tracker = std::make_shared<ReloadTracker>(coalescer);

  std::shared_ptr<l7prot::Manager> l7;
  std::shared_ptr<clirpc::CmdServer> cmd_server;
  std::shared_ptr<uam::Server> uam;
  std::optional<appconfig::AgentConfig> previous_agent;
  // The pass that serves while the next one is built after a reload request: it goes on judging
  // requests until the new request server has taken over the listening sockets.
  std::shared_ptr<Pass> serving;

  for (int pass_no = 1;; ++pass_no) {
    const bool first = pass_no == 1;
    auto pass = std::make_shared<Pass>();
    // A failing pass leaves its services as they are, but no request server may keep accepting
    // while the process-wide services stop underneath it.
    auto fail = [&pass, &serving](Error e) -> Status {
      if (pass->server) pass->server->Stop();
      if (serving && serving->server) serving->server->Stop();
      return std::unexpected(std::move(e));
    };

    const uint64_t attempt = tracker->Begin();

    auto cfg = deps_->LoadConfig(config_path_);
    if (!cfg)
      return fail(statemgr::ExitGracefully(Error::Wrap("failed to load config", cfg.error())));
    pass->config = std::move(*cfg);
    const appconfig::Config& c = pass->config;
    for (const auto& warning : c.Warnings) LogWarning("{}", warning);
    if (first && claim_) {
      if (auto st = claim_(c); !st) return fail(Error::Wrap("failed to claim", st.error()));
    }

    if (previous_agent) {
      auto [equal, diff] = previous_agent->Diff(c.Agent);
      if (!equal) LogDebug("Agent config '{}' updated: {}", c.KelvarConfigPath, diff);
    }
    previous_agent = c.Agent;

    sup->Update(c.SupervisorConfig());

    if (auto st = logging::LogSetupSentry(c.Sentry, c.KelvarConfigPath, version_); !st) {
      return fail(statemgr::ExitGracefully(Error::Wrap("failed to setup sentry", st.error())));
    }

    if (first) {
      if (auto st = stat::Init(c.StatConfig()); !st) {
        return fail(statemgr::ExitGracefully(
            Error::Wrap("failed to initialize stat collector", st.error())));
      }
      stops.Push([] { stat::Stop(); });

      l7 = deps_->CreateL7Manager();
      if (auto st = l7->Start(); !st) {
        return fail(Error::Wrap("failed to start L7 protection manager", st.error()));
      }
      stops.Push([l7] { l7->Stop(); });

      std::function<void()> trigger = [coalescer] { coalescer->Trigger(); };
      clirpc::ReloadFunc reload = [tracker](std::vector<std::string>& warnings) {
        return tracker->Request(warnings, kReloadWaitLimit);
      };
      clirpc::NewRootFunc new_root =
          root_factory_ ? root_factory_(sup, trigger, l7, reload) : UnavailableRoot();
      cmd_server = deps_->CreateCmdServer(control_socket_path_, std::move(new_root));
      if (auto st = cmd_server->Start(); !st) {
        return fail(Error::Wrap("failed to start cmd server", st.error()));
      }
      stops.Push([cmd_server] { cmd_server->Stop(); });
      // A control client waiting for a reload is released before its server is stopped.
      stops.Push([tracker] { tracker->Shutdown(); });
    }

    {
      std::string agent_socket = c.AgentSockPath;
      auto on_units_changed = [agent_socket] {
        auto st =
            agent_comm::CallSimpleMethod(agent_socket, "UPDATE_RULES", "edgeveil state change");
        if (!st) {
          LogWarning("failed to call agent with UPDATE_RULES: {}", st.error());
        } else {
          LogDebug("supervisor: units have been reloaded and rules updated successfully");
        }
      };
      if (auto st = sup->ManageUnits(on_units_changed); !st) {
        LogError("supervisor: failed to manage units: {}", st.error());
      }
    }

    pass->file_watcher = deps_->CreateFileWatcher();
    pass->dir_watcher = deps_->CreateDirWatcher();
    pass->rules = deps_->CreateRulesChecker(c.RulesCheckerConfig(), pass->file_watcher);

    if (auto st = deps_->InitWhitelistedDomains(c.WhitelistedDomainsPath, pass->file_watcher);
        !st) {
      return fail(
          statemgr::ExitGracefully(Error::Wrap("failed to init whitelisted domains", st.error())));
    }
    if (auto st = deps_->InitCaptchaNotifier(c.CaptchaNotifierConfig()); !st) {
      return fail(statemgr::ExitGracefully(
          Error::Wrap("failed to init captcha events notifier", st.error())));
    }
    pass->defender = deps_->CreateCaptchaDefender(c.CaptchaDefenderConfig(), event_storage_);
    auto verdict = deps_->CreateVerdictService(c.VerdictConfig(), pass->defender);
    if (!verdict) {
      return fail(statemgr::ExitGracefully(
          Error::Wrap("failed to initialize verdict service", verdict.error())));
    }
    pass->verdict = std::move(*verdict);
    pass->yaml = yamlrules::NewEngine(c.YamlRulesPath);
    pass->yaml->Reload();

    if (first) {
      uam = deps_->CreateUamServer();
      if (auto st = uam->Start(); !st) {
        return fail(Error::Wrap("failed to start UAM server", st.error()));
      }
      stops.Push([uam] { uam->Stop(); });
    }

    const bool tessark_mode = sup->IsTessarkMode();
    pass->server = deps_->CreateServer(c.ServerConfig(version_, tessark_mode), pass->verdict,
                                       pass->rules, pass->yaml, l7, uam);
    if (auto st = pass->server->Start(); !st) {
      return fail(Error::Wrap("failed to start serving", st.error()));
    }
    // The new server accepts now: the old pass stops taking connections and is torn down.
    if (serving) {
      StopWithWatchdog([old = std::move(serving)] { old->Teardown(); }, watchdog_limit_);
    }
    serving = pass;

    cnotifier::Start();

    if (c.RunConfigWatch) {
      if (auto st = appconfig::RunConfigWatchers(c, *pass->file_watcher,
                                                 [coalescer] { coalescer->Trigger(); });
          !st) {
        return fail(st.error());
      }
      auto on_rules_changed = [coalescer] {
        LogInfo("Tessark config (dirs) changed, reloading vigild");
        coalescer->Trigger();
      };
      if (auto st =
              pass->dir_watcher->WatchDir(on_rules_changed, rule_set_dir_, {"*.conf", "*.custom"});
          !st) {
        return fail(st.error());
      }
    }

    {
      std::weak_ptr<yamlrules::Engine> yaml = pass->yaml;
      auto reload_yaml = [yaml] {
        if (auto y = yaml.lock()) y->Reload();
      };
      if (auto st = pass->dir_watcher->WatchDir(reload_yaml, c.YamlRulesPath, {"*.yaml", "*.yml"});
          !st) {
        LogWarning("failed to watch YAML rules directory {}: {}", c.YamlRulesPath, st.error());
      }
    }

    tracker->Finish(attempt, c.Warnings,
                    tessark_mode ? RuleSetOutcome(rule_set_status_()) : Status());
    systemd::NotifyReady();
    LogDebug("main: vigild is ready");
    if (on_serving_) on_serving_(pass_no);

    // Wait for a stop signal or a reload request.
    bool stop = false;
    for (;;) {
      pollfd fds[3] = {
          {SignalFd(), POLLIN, 0}, {coalescer->C(), POLLIN, 0}, {IgnoredSignalFd(), POLLIN, 0}};
      int rc = ::poll(fds, 3, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        LogError("main: wait failed: {}", Error::Op("poll", errno));
        continue;
      }
      if (fds[2].revents & POLLIN) LogIgnoredSignals();
      if ((fds[0].revents & POLLIN) && TakeSignal()) {
        stop = true;
        break;
      }
      if ((fds[1].revents & POLLIN) && coalescer->Receive()) {
        // A configuration that does not load must not take the running pass down with it.
        const uint64_t check = tracker->Begin();
        if (auto next = deps_->LoadConfig(config_path_); !next) {
          LogError("reload: failed to load config: {}; keeping the running configuration",
                   next.error());
          tracker->Finish(
              check, {},
              Fail(Error::Wrap("reload refused, the running configuration stays in force",
                               Error::Wrap("failed to load config", next.error()))));
          continue;
        }
        break;
      }
    }
    if (!stop) {
      LogInfo("reload requested, restarting loop");
      continue;
    }
    LogWarning("SIGINT/SIGTERM received, stopping");
    tracker->Shutdown();
    (void)pass->rules->ClosePersistentStorage();
    systemd::NotifyStopping();
    serving.reset();
    StopWithWatchdog([pass] { pass->Teardown(); }, watchdog_limit_);
    return {};
  }
}

}  // namespace vigil::app
