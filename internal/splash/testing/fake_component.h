#pragma once

// A stand-in for the challenge component, shared by the tests of its users (the verdict kinds,
// the pipeline's gates, the request server): it answers what the test sets and counts its calls.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/splash/splash.h"

namespace vigil::splash::testing {

struct FakeComponent : Component {
  CookieKind cookie = CookieKind::kNone;
  bool check = false;
  std::string target;
  ProcessResult result;       // what Process answers
  std::vector<int64_t> ttls;  // of each Process call
  std::atomic<int> inits{0}, cookie_checks{0}, check_questions{0}, skips{0};

  Status Init(const Settings&) override {
    ++inits;
    return {};
  }
  CookieKind CheckCookie(const wraps::WrappedRequest&) override {
    ++cookie_checks;
    return cookie;
  }
  bool IsCheckRequest(const wraps::WrappedRequest&) override {
    ++check_questions;
    return check;
  }
  std::string CheckRequestTarget(const wraps::WrappedRequest&) override { return target; }
  ProcessResult Process(const wraps::WrappedRequest&, bool, int64_t ttl, bool) override {
    ttls.push_back(ttl);
    return result;
  }
  Status SkipCheck(const wraps::WrappedRequest&, msgmodsec::Response& out) override {
    ++skips;
    out.action = msgmodsec::Action::SPLASH_PASS;
    return {};
  }
};

}  // namespace vigil::splash::testing
