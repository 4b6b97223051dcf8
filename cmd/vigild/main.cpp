// kelvara-vigild: the web-application firewall daemon.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cmd/vigild/flags.h"
#include "internal/app/app.h"
#include "internal/cmdtree/root_cmd.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/server/listeners.h"
#include "internal/statemgr/statemgr.h"
#include "internal/supervisor/supervisor.h"
#include "internal/systemd/notify.h"
#include "pkg/base/lock_file.h"
#include "pkg/base/text.h"
#include "tessark/internal/operators/operators.h"

#ifndef VIGILD_VERSION
#define VIGILD_VERSION "1.46.0"
#endif

namespace {

using namespace vigil;

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads may still run (an overrunning teardown): leave without static destructors.
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Everything that reads or changes the environment happens before the first thread.
  ::tzset();
  systemd::CaptureEnvironment();
  paths::InitFromEnvironment();
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = "kelvara-vigild";
  auto parsed = vigild::ParseFlags(args);
  if (parsed.kind == vigild::ParseOutcome::kHelp) {
    std::fputs(vigild::Usage(program).c_str(), stderr);
    Exit(0);
  }
  if (parsed.kind == vigild::ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), vigild::Usage(program).c_str());
    Exit(2);
  }
  const auto& o = parsed.options;

  if (auto st = logging::LogInitialize(o.loglevel, o.log2stdout, o.access_log, o.errors_log); !st) {
    logging::LogPerror("Unable to setup log", st.error());
    Exit(1);
  }
  // One daemon per configuration. Every daemon on these fixed paths would share the control
  // socket, the attack-mode socket, the data directory and the web-server integration: a second
  // one refuses before it touches any of them (the sockets named in vigild.conf are claimed once
  // the configuration is read, below). The kernel lets go of the lock when the process ends,
  // however it ends.
  auto instance = base::LockFile::Acquire(paths::Fixed(paths::kInstanceLock));
  if (!instance) {
    const Error& e = instance.error();
    const std::string message =
        e.sys_errno() == EWOULDBLOCK
            ? fmt::format("not starting: another kelvara-vigild runs on this configuration: {}",
                          e.text())
            : fmt::format("not starting: cannot take the daemon's lock: {}", e.text());
    logging::LogError("{}", message);
    if (!o.log2stdout) std::fprintf(stderr, "%s\n", message.c_str());
    logging::LogShutdown();
    Exit(1);
  }
  logging::LogInfo("Starting main loop.");
  // Rule-list files with over-long lines are reported in the daemon's own log.
  tessark::operators::SetWarningSink(
      [](std::string_view message) { logging::LogWarning("{}", message); });

  std::shared_ptr<supervisor::Supervisor> sup = supervisor::NewSupervisor(VIGILD_VERSION);
  if (auto st = sup->Open(); !st) {
    logging::LogError("supervisor: failed to open systemd dbus connection: {}", st.error());
    logging::LogShutdown();
    Exit(1);
  }

  auto storage = std::make_shared<captcha_defender::EventStorage>();
  app::App app(o.config, VIGILD_VERSION, std::make_shared<app::DefaultDependenciesProvider>(),
               storage);
  app.set_root_factory(cmdtree::NewRoot);
  // A daemon from another root may serve the sockets that vigild.conf names: refuse before the
  // stores, servers and units of this root are touched.
  app.set_claim([](const appconfig::Config& c) {
    return server::ReserveSocketPaths({c.SocketPath, c.IpListSockPath});
  });
  auto st = app.Run(sup);
  if (st) {
    logging::LogInfo("Quit.");
    logging::LogShutdown();
    sup->Close();
    Exit(0);
  }
  logging::LogError("failed to start main loop, reason: {}",
                    base::GoQuote(st.error().Unwrap().text()));
  sup->Deactivate();
  if (statemgr::IsExitGracefully(st.error())) {
    logging::LogWarning("exiting with status 0, no restart will be scheduled by systemd");
    logging::LogShutdown();
    sup->Close();
    Exit(0);
  }
  logging::LogShutdown();
  sup->Close();
  Exit(1);
}
