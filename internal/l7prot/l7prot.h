#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"

// The layer-7 rate limiter: per-domain and per-client sliding windows with a SQLite rule store.
namespace vigil::l7prot {

// What a decision tells the request server to do.
enum class Action : int32_t { kContinue = 0, kAllow = 1, kDeny = 2, kSplash = 3 };

// The name of an action ("continue", "allow", "deny", "splash"), or its number.
std::string ActionName(Action a);

struct Result {
  l7prot::Action Action = l7prot::Action::kContinue;
  std::chrono::nanoseconds Timeframe{0};  // of the deciding rule or defaults
  int64_t RuleID = 0;                     // 0 when the defaults decided
};

// What request threads call.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Counts the request and decides; continue when rate limiting is off.
  virtual vigil::Result<l7prot::Result> Match(const wraps::WrappedRequest& request) {
    (void)request;
    return l7prot::Result{};
  }
  // Decides like Match without counting and without looking at the limits.
  virtual l7prot::Result PeekAction(const wraps::WrappedRequest& request) {
    (void)request;
    return {};
  }
};

// What the main loop and the control commands hold; the same object serves as the Limiter.
class Manager : public Limiter {
 public:
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

std::shared_ptr<Manager> New();

}  // namespace vigil::l7prot
