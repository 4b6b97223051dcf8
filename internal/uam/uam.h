#pragma once

#include <memory>

#include "pkg/base/error.h"

// The attack-mode service: per-domain rules that show the challenge page, with an HTTP API.
namespace vigil::uam {

class Server {
 public:
  virtual ~Server() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsEnabled() = 0;
};

std::shared_ptr<Server> NewServer();

}  // namespace vigil::uam
