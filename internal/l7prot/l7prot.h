#pragma once

#include <memory>

#include "pkg/base/error.h"

// The layer-7 rate limiter: per-domain and per-client sliding windows with a SQLite rule store.
namespace vigil::l7prot {

// What request threads call.
class Limiter {
 public:
  virtual ~Limiter() = default;
};

// What the main loop and the control commands hold; the same object serves as the Limiter.
class Manager : public Limiter {
 public:
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

std::shared_ptr<Manager> New();

}  // namespace vigil::l7prot
