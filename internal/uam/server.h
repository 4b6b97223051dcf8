#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/uam/store.h"
#include "internal/uam/uam.h"

// Construction of the attack-mode service with the knobs tests need.
namespace vigil::uam {

struct ServerOptions {
  StoreOptions store;
  // How long Stop lets open requests finish before it closes their connections.
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(5);
  // A connection that sends nothing for this long is closed.
  std::chrono::seconds idle_timeout{10};
  // Overrides KVZ_UAM_FLUSH_PERIOD when positive.
  std::chrono::nanoseconds flush_every{0};
  // Runs in the counter task once its first prune is done (tests).
  std::function<void()> after_first_prune;
  // Opens the store in place of OpenStore (tests).
  std::function<Result<std::unique_ptr<Store>>(const std::string& data_dir)> open_store;
};

std::shared_ptr<Server> NewWithOptions(std::string socket_path, std::string data_dir,
                                       ServerOptions options);

}  // namespace vigil::uam
