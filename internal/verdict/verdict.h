#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/dos_processor/captcha_defender/captcha_defender.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/netlink/ipset.h"
#include "internal/splash/splash.h"
#include "internal/verdict/agent.h"
#include "internal/verdict/config.h"
#include "internal/verdict/kinds.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"

// Decides a request's IP verdict from the kernel's ipsets, the firewall's country sets, the
// whitelisted domains and the Cloudflare networks.
namespace vigil::verdict {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Stop() = 0;
  // The IP verdict for one request: an answer built for the module (its id left empty), or none.
  // `facts` is what the challenge component found about the request, asked once by the caller.
  virtual Result<std::optional<msgmodsec::Response>> GetVerdict(
      const wraps::WrappedRequest& request, const splash::Facts& facts) = 0;
  // The categories of the addresses of one IP-category query, in request order.
  virtual Result<std::vector<msgmodsec::SearchIPResponse_FoundIP>> MatchIP(
      const std::vector<std::string>& ips, bool allow_to_use_cache, int32_t request_timeout_ms) = 0;
};

// Builds the pass's verdict service; its threads start at once.
Result<std::shared_ptr<Service>> NewService(
    const Config& config, std::shared_ptr<captcha_defender::ICaptchaDefender> defender);

// What the service is built from; tests replace each part.
struct Dependencies {
  // The captcha flood detector's check, run once before a captcha answer; its result is unused.
  std::function<Result<bool>(const wraps::WrappedRequest&)> is_attack;
  // The ipset client; the netfilter netlink client when empty.
  std::function<Result<std::unique_ptr<netlink::IClient>>(const netlink::Config&)> make_client;
  // The firewall rule readers for the country sets; iptables then nftables when empty.
  std::optional<RuleReaders> readers;
  VerdictSet::Hooks kinds;
};

Result<std::shared_ptr<Service>> NewServiceWith(const Config& config, Dependencies deps);

}  // namespace vigil::verdict
