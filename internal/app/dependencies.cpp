/*
 * Forwards each creation or setup request to a function of the module concerned. Shared pointers
 * taken by value are moved on, so a call keeps no reference of its own, and results, errors
 * included, go back to the caller unchanged. The class has no state, so sharing between services,
 * such as one file watcher for several of them, is decided by the caller that passes the pointers
 * in.
 */
#include "internal/app/dependencies.h"

#include "internal/cnotifier/cnotifier.h"
#include "internal/wldomains/wldomains.h"

namespace vigil::app {

std::shared_ptr<captcha_defender::ICaptchaDefender>
DefaultDependenciesProvider::CreateCaptchaDefender(
    const captcha_defender::Config& config,
    std::shared_ptr<captcha_defender::EventStorage> storage) {
  // `storage` is empty after the move, so code that still needs it has to come before this call.
  return captcha_defender::NewCaptchaDefender(config, std::move(storage));
}

std::unique_ptr<clirpc::CmdServer> DefaultDependenciesProvider::CreateCmdServer(
    const std::string& socket_path, clirpc::NewRootFunc new_root) {
  return clirpc::NewCmdServer(socket_path, std::move(new_root));
}

std::shared_ptr<file_watch::IPlainDirWatcher> DefaultDependenciesProvider::CreateDirWatcher() {
  return file_watch::NewPlainDirWatcher();
}

std::shared_ptr<file_watch::IFileWatcher> DefaultDependenciesProvider::CreateFileWatcher() {
  return file_watch::NewFileWatcher();
}

std::shared_ptr<l7prot::Manager> DefaultDependenciesProvider::CreateL7Manager() {
  return l7prot::New();
}

std::shared_ptr<reload_coalescer::IReloadCoalescer>
DefaultDependenciesProvider::CreateReloadCoalescer() {
  // The one-second interval is fixed here and is not a parameter, so a test that needs another one
  // has to override this method.
  return reload_coalescer::New(std::chrono::seconds(1));
}

std::shared_ptr<modsecurity::RulesChecker> DefaultDependenciesProvider::CreateRulesChecker(
    const modsecurity::Config& config, std::shared_ptr<file_watch::IFileWatcher> watcher) {
  return modsecurity::NewRulesChecker(config, std::move(watcher));
}

std::unique_ptr<server::Server> DefaultDependenciesProvider::CreateServer(
    const server::Config& config, std::shared_ptr<verdict::Service> verdict,
    std::shared_ptr<modsecurity::RulesChecker> rules, std::shared_ptr<yamlrules::Engine> yaml,
    std::shared_ptr<l7prot::Limiter> limiter, std::shared_ptr<uam::Server> uam) {
  return server::NewServer(config, std::move(verdict), std::move(rules), std::move(yaml),
                           std::move(limiter), std::move(uam));
}

std::shared_ptr<uam::Server> DefaultDependenciesProvider::CreateUamServer() {
  return uam::NewServer();
}

Result<std::shared_ptr<verdict::Service>> DefaultDependenciesProvider::CreateVerdictService(
    const verdict::Config& config, std::shared_ptr<captcha_defender::ICaptchaDefender> defender) {
  // A failed construction travels back inside the Result, so the caller must test it before using
  // the service.
  return verdict::NewService(config, std::move(defender));
}

Status DefaultDependenciesProvider::InitCaptchaNotifier(
    const cnotifier::CaptchaNotifierConfig& config) {
  // Unlike the Create methods, this hands back no object: the caller gets a Status and has nothing
  // to own.
  return cnotifier::Init(config);
}

Status DefaultDependenciesProvider::InitWhitelistedDomains(
    const std::string& path, std::shared_ptr<file_watch::IFileWatcher> watcher) {
  return wldomains::InitWhitelistedDomains(path, std::move(watcher));
}

Result<appconfig::Config> DefaultDependenciesProvider::LoadConfig(const std::string& path) {
  return appconfig::LoadConfig(path);
}

}  // namespace vigil::app
