#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/msgmodsec/message.h"
#include "internal/splash/splash.h"
#include "internal/verdict/config.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"
#include "pkg/conn_agent/conn_agent.h"

namespace vigil::verdict {

// The verdict kinds the IP-set query agent can name.
enum class Kind {
  kRemoteProxy,
  kWhite,
  kWhiteStatic,
  kIgnored,
  kNotFound,
  kWlDomain,
  kBlackLocal,
  kCountryBlack,
  kBlack,
  kErr,
  kSplash,
  kCaptcha,
};

// The process-wide unified access log function (real IP, verdict word), replaced by each pass.
using LogFunction = std::function<void(std::string_view ip, std::string_view word)>;
void InstallLogFunction(LogFunction fn);
void CallLogFunction(std::string_view ip, std::string_view word);

// Turns a verdict kind into the module's answer in the request's dialect, writes the decision
// to the unified access log and runs the challenge where the kind asks for it.
class VerdictSet {
 public:
  struct Hooks {
    // The challenge component; the process-wide one when empty.
    std::shared_ptr<splash::Component> challenge;
    std::function<void(const std::string& ip, const std::string& event)> add_captcha_event;
    std::function<std::chrono::system_clock::time_point()> now;
    // Makes the unified access log's sender; the datagram sender when empty.
    std::function<std::shared_ptr<conn_agent::ConnAgentHandler>(const Config&)> make_sender;
  };

  explicit VerdictSet(Hooks hooks);
  ~VerdictSet();
  Status Init(const Config& config);
  msgmodsec::Response Set(Kind kind, const wraps::WrappedRequest& request,
                          const splash::Facts& facts) const;
  // Stops the unified access log sender of this pass, when there is one.
  void StopUalCa();

 private:
  msgmodsec::Response Challenge(bool as_captcha, const wraps::WrappedRequest& r,
                                const splash::Facts& facts, msgmodsec::Response resp) const;

  Hooks hooks_;
  bool splash_enabled_ = false;
  std::string untrusted_key_;
  int64_t cookie_ttl_ = 0;
  bool use_cookie_domain_ = false;
  std::shared_ptr<conn_agent::ConnAgentHandler> ual_ca_;
};

}  // namespace vigil::verdict
