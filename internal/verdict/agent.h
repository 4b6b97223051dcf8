#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/msgmodsec/kvzvigild.h"
#include "internal/netlink/ipset.h"
#include "internal/verdict/config.h"
#include "internal/verdict/kinds.h"
#include "pkg/base/error.h"
#include "pkg/ipaddr/ipaddr.h"

namespace vigil::verdict {

// One set to test: an address set of family 2 or 10, or a list:set (family 0).
struct IpSetEntity {
  std::string setName;
  uint8_t family = 0;
  bool operator==(const IpSetEntity&) const = default;
};

// Parses configured set references ("name", "ipv6://name", "list://name", ...); entries that
// are not valid URLs, carry another scheme or name nothing are skipped.
std::vector<IpSetEntity> GetSetsProto(const std::vector<std::string>& refs);

// Reads the firewall's country sets of one family: set name to verdict.
using RuleReader = std::function<Result<std::map<std::string, std::string>>(bool ipv6)>;
struct RuleReaders {
  RuleReader iptables;  // tried first
  RuleReader nftables;  // when iptables fails or finds nothing
};
RuleReaders DefaultRuleReaders();

// The process-wide country lists, replaced as a whole by every pull.
using CountryList = std::shared_ptr<const std::vector<IpSetEntity>>;
CountryList GetAllowCountryList();
CountryList GetDenyCountryList();
void PullCountriesIpSets(const RuleReaders& readers);

// Knows which ipsets to test in which order and what a hit means.
class Agent {
 public:
  static Result<std::unique_ptr<Agent>> New(const Config& cfg,
                                            std::unique_ptr<netlink::IClient> client,
                                            RuleReaders readers);
  ~Agent();

  Kind Query(std::string_view real_ip, std::string_view conn_ip, bool port_protection, bool ezoic,
             bool wl_domain, bool cookie, bool cloudflare);
  std::vector<msgmodsec::SearchIPResponse_FoundIP> Match(const std::vector<std::string>& ips,
                                                         bool allow_cache, int32_t timeout_ms);
  // Stops the ipset client and the refresh task; waits for both.
  void Stop();

 private:
  Agent(const Config& cfg, std::unique_ptr<netlink::IClient> client, RuleReaders readers);
  Result<bool> CheckSets(const std::vector<IpSetEntity>& group, const ipaddr::IpAddr& ip,
                         const std::string& ip_text, netlink::Deadline deadline);
  std::vector<std::string> ListSet(const std::string& name, netlink::Deadline deadline,
                                   bool use_cache);
  Result<Kind> ResolveGray(const ipaddr::IpAddr& ip, const std::string& text,
                           netlink::Deadline deadline, bool wl_domain, bool cookie, bool cloudflare,
                           bool gray, bool proxied);
  void RefreshLoop();

  Config cfg_;
  std::unique_ptr<netlink::IClient> nl_;
  RuleReaders readers_;
  std::vector<IpSetEntity> white_, white_static_, remote_proxy_, ignore_, black_local_, black_,
      gray_, splash_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread refresh_;
};

}  // namespace vigil::verdict
