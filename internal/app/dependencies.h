/*
 * Separates the code that needs services from the way they are built, with an abstract set of
 * creation and setup calls and an implementation of it that holds no data. Control goes from the
 * caller through a virtual call to whichever provider was supplied. The parameters set the order
 * of work: a file watcher is needed for the rules checker and the whitelisted domains, the
 * defender for the verdict service, and the verdict service, rules checker and uam server for the
 * server.
 */
#pragma once

#include <memory>
#include <string>

#include "internal/appconfig/appconfig.h"
#include "internal/clirpc/cmd_server.h"
#include "internal/dos_processor/captcha_defender/captcha_defender.h"
#include "internal/file_watch/file_watch.h"
#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/reload_coalescer/reload_coalescer.h"
#include "internal/server/server.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"
#include "pkg/base/error.h"

namespace vigil::app {

// The constructors through which the main loop builds every service, so that tests can replace
// any one of them (override a single method of DefaultDependenciesProvider).
class DependenciesProvider {
 public:
  // Virtual so that deleting a derived provider through a base pointer runs the derived
  // destructor.
  virtual ~DependenciesProvider() = default;

  // The storage is passed in and not created here, so the caller can keep a reference to it and
  // hand the same one to a later defender.
  virtual std::shared_ptr<captcha_defender::ICaptchaDefender> CreateCaptchaDefender(
      const captcha_defender::Config& config,
      std::shared_ptr<captcha_defender::EventStorage> storage) = 0;
  // The unique_ptr makes the caller the sole owner, whereas a shared_ptr result may be held by
  // several services at once.
  virtual std::unique_ptr<clirpc::CmdServer> CreateCmdServer(const std::string& socket_path,
                                                             clirpc::NewRootFunc new_root) = 0;
  virtual std::shared_ptr<file_watch::IPlainDirWatcher> CreateDirWatcher() = 0;
  virtual std::shared_ptr<file_watch::IFileWatcher> CreateFileWatcher() = 0;
  virtual std::shared_ptr<l7prot::Manager> CreateL7Manager() = 0;
  virtual std::shared_ptr<reload_coalescer::IReloadCoalescer> CreateReloadCoalescer() = 0;
  // The watcher can be the one from CreateFileWatcher that is also given to
  // InitWhitelistedDomains, since both take a shared_ptr.
  virtual std::shared_ptr<modsecurity::RulesChecker> CreateRulesChecker(
      const modsecurity::Config& config, std::shared_ptr<file_watch::IFileWatcher> watcher) = 0;
  // The Limiter and the Engine are not results of any method here, so the caller gets them by
  // another route.
  virtual std::unique_ptr<server::Server> CreateServer(
      const server::Config& config, std::shared_ptr<verdict::Service> verdict,
      std::shared_ptr<modsecurity::RulesChecker> rules, std::shared_ptr<yamlrules::Engine> yaml,
      std::shared_ptr<l7prot::Limiter> limiter, std::shared_ptr<uam::Server> uam) = 0;
  virtual std::shared_ptr<uam::Server> CreateUamServer() = 0;
  // Creation can fail here and the Result carries the error; the other Create methods have no
  // error in their return types.
  virtual Result<std::shared_ptr<verdict::Service>> CreateVerdictService(
      const verdict::Config& config,
      std::shared_ptr<captcha_defender::ICaptchaDefender> defender) = 0;
  virtual Status InitCaptchaNotifier(const cnotifier::CaptchaNotifierConfig& config) = 0;
  virtual Status InitWhitelistedDomains(const std::string& path,
                                        std::shared_ptr<file_watch::IFileWatcher> watcher) = 0;
  // Loading goes through the provider too, so a test can supply a Config without any file on disk.
  virtual Result<appconfig::Config> LoadConfig(const std::string& path) = 0;
};

// The production constructors.
class DefaultDependenciesProvider : public DependenciesProvider {
 public:
  // `override` turns a signature that drifts from the base class into a compile error instead of a
  // new, unrelated method.
  std::shared_ptr<captcha_defender::ICaptchaDefender> CreateCaptchaDefender(
      const captcha_defender::Config& config,
      std::shared_ptr<captcha_defender::EventStorage> storage) override;
  std::unique_ptr<clirpc::CmdServer> CreateCmdServer(const std::string& socket_path,
                                                     clirpc::NewRootFunc new_root) override;
  std::shared_ptr<file_watch::IPlainDirWatcher> CreateDirWatcher() override;
  std::shared_ptr<file_watch::IFileWatcher> CreateFileWatcher() override;
  std::shared_ptr<l7prot::Manager> CreateL7Manager() override;
  std::shared_ptr<reload_coalescer::IReloadCoalescer> CreateReloadCoalescer() override;
  std::shared_ptr<modsecurity::RulesChecker> CreateRulesChecker(
      const modsecurity::Config& config,
      std::shared_ptr<file_watch::IFileWatcher> watcher) override;
  std::unique_ptr<server::Server> CreateServer(const server::Config& config,
                                               std::shared_ptr<verdict::Service> verdict,
                                               std::shared_ptr<modsecurity::RulesChecker> rules,
                                               std::shared_ptr<yamlrules::Engine> yaml,
                                               std::shared_ptr<l7prot::Limiter> limiter,
                                               std::shared_ptr<uam::Server> uam) override;
  std::shared_ptr<uam::Server> CreateUamServer() override;
  Result<std::shared_ptr<verdict::Service>> CreateVerdictService(
      const verdict::Config& config,
      std::shared_ptr<captcha_defender::ICaptchaDefender> defender) override;
  Status InitCaptchaNotifier(const cnotifier::CaptchaNotifierConfig& config) override;
  Status InitWhitelistedDomains(const std::string& path,
                                std::shared_ptr<file_watch::IFileWatcher> watcher) override;
  Result<appconfig::Config> LoadConfig(const std::string& path) override;
};

}  // namespace vigil::app
