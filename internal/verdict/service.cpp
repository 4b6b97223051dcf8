/*
 * Builds the verdict service and judges requests through it. For one request it gathers yes/no
 * signals (protected port, Ezoic agent, whitelisted domain, valid cookie, Cloudflare peer), hands
 * them with both addresses to the query agent, and turns the kind that comes back into the
 * module's answer. Construction runs in order: verdict set, netlink client, agent, Cloudflare
 * networks. A failure in the first three aborts it, while one in the last is only logged.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/logging/logging.h"
#include "internal/splash/splash.h"
#include "internal/stat/stat.h"
#include "internal/verdict/ip_tree.h"
#include "internal/verdict/verdict.h"
#include "internal/wldomains/wldomains.h"
#include "pkg/base/lines.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace vigil::verdict {

namespace {

using Clock = std::chrono::steady_clock;

class ServiceImpl final : public Service {
 public:
  ServiceImpl(const Config& cfg, std::unique_ptr<VerdictSet> verdicts, std::unique_ptr<Agent> agent,
              Dependencies deps)
      : cfg_(cfg),
        verdicts_(std::move(verdicts)),
        agent_(std::move(agent)),
        deps_(std::move(deps)) {}
  ~ServiceImpl() override { Stop(); }

  Status LoadCloudflareData();

  Result<std::optional<msgmodsec::Response>> GetVerdict(const wraps::WrappedRequest& r,
                                                        const splash::Facts& facts) override {
    const auto start = Clock::now();
    const std::string_view real_ip = r.GetRealIp();
    const std::string_view conn_ip = r.GetIp();
    const bool port_protection = SubjectToPortProtection(r.GetServerPort());
    const bool legacy = r.IsLegacyMode();
    const bool ezoic = !legacy && IsEzoic(r.GetUa());
    const bool wl_domain = !legacy && wldomains::In(r.GetUrl());
    const std::string_view uid = r.GetUid();
    // Any valid cookie counts here, the untrusted one included.
    const bool cookie = !uid.empty() && uid != "-" && facts.cookie != splash::CookieKind::kNone;
    // Looks at the peer address, not the real IP: a visitor whose real IP lies in a listed network
    // but who arrives through another peer does not count.
    const bool cloudflare =
        cfg_.DisableSplashForCloudFlare && cf_tree_.Contains(conn_ip, "cloudflare");
    const Kind kind =
        agent_->Query(real_ip, conn_ip, port_protection, ezoic, wl_domain, cookie, cloudflare);
    // The check runs for captcha verdicts only. Its error is logged and its result dropped, so the
    // answer stays the same either way.
    if (kind == Kind::kCaptcha && deps_.is_attack) {
      if (auto a = deps_.is_attack(r); !a) {
        logging::LogWarning("captchaDefender.IsAttack ended with an error: {}", a.error());
        logging::LogRequest(r, "captchaDefender.IsAttack ended with an error: {}", a.error());
      }
    }
    if (kind == Kind::kBlack || kind == Kind::kBlackLocal || kind == Kind::kCountryBlack) {
      logging::LogRequest(r, "403 is returned due to blacklisted IP");
    }
    msgmodsec::Response resp = verdicts_->Set(kind, r, facts);
    // The measured time includes the flood check and the challenge, not just the set lookups.
    stat::SetVerdictDelay(Clock::now() - start, kind != Kind::kErr);
    return std::optional<msgmodsec::Response>(std::move(resp));
  }

  Result<std::vector<msgmodsec::SearchIPResponse_FoundIP>> MatchIP(
      const std::vector<std::string>& ips, bool allow_to_use_cache,
      int32_t request_timeout_ms) override {
    return agent_->Match(ips, allow_to_use_cache, request_timeout_ms);
  }

  // The once flag lets an explicit Stop and the destructor's Stop both happen while the agent is
  // stopped a single time.
  void Stop() override {
    std::call_once(stop_once_, [this] {
      if (agent_) agent_->Stop();
      verdicts_->StopUalCa();
    });
  }

 private:
  // The port is first mapped through PublicPort, so the request's own number is not compared with
  // 2082 or 2083. A port without a mapping is unprotected.
  bool SubjectToPortProtection(int32_t port) const {
    if (!cfg_.SplashScreenEnabled || !cfg_.PortProtection) return false;
    const auto pub = splash::PublicPort(port);
    return pub && (*pub == 2082 || *pub == 2083);
  }
  bool IsEzoic(std::string_view ua) const {
    // Trusts the User-Agent alone: any client can claim to be the Ezoic proxy.
    return cfg_.TrustEzoic && !ua.empty() &&
           base::AsciiLower(ua).find("x-middleton") != std::string::npos;
  }

  Config cfg_;
  std::unique_ptr<VerdictSet> verdicts_;
  std::unique_ptr<Agent> agent_;
  Dependencies deps_;
  // Filled before NewServiceWith hands the service out and only read afterwards, so GetVerdict
  // takes no lock.
  IpTree cf_tree_;
  std::once_flag stop_once_;
};

Status ServiceImpl::LoadCloudflareData() {
  if (!cfg_.DisableSplashForCloudFlare) return {};
  const std::string path = base::DirOf(cfg_.WhiteListDescPath) + "/cloudflare.txt";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: the tree stays empty and no peer counts as Cloudflare.
    if (errno == ENOENT) return {};
    return Fail(Error::Path("open", path, errno));
  }
  cf_tree_.Clear();
  auto st = base::ScanLinesFd(fd, path, [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    // Returning true keeps the scan going, so comments, blank lines and bad entries cost only
    // themselves.
    if (line.empty() || line.starts_with('#')) return true;
    if (auto added = cf_tree_.Add(line, "cloudflare"); !added) {
      logging::LogWarning("failed to add cloudflare network entry {}: {}", line, added.error());
    }
    return true;
  });
  // A read error part way through keeps the networks added so far and still reports success.
  if (!st) logging::LogError("got error while reading cloudflare data: {}", st.error());
  ::close(fd);
  return {};
}

}  // namespace

// Once Init has succeeded, each failure exit has to call StopUalCa, because no service exists yet
// whose Stop would do it.
Result<std::shared_ptr<Service>> NewServiceWith(const Config& config, Dependencies deps) {
  auto verdicts = std::make_unique<VerdictSet>(deps.kinds);
  if (auto st = verdicts->Init(config); !st) {
    return Fail(Error::Wrap("failed to init verdicts", st.error()));
  }
  netlink::Config nc;
  nc.Workers = static_cast<int>(config.NumberOfWorkers);
  nc.CacheTTL = std::chrono::seconds(config.SetListCheckInterval);
  nc.BatchTimeout = std::chrono::milliseconds(config.QueryBatchWaitTimeoutMs);
  nc.TimesToLive = static_cast<uint32_t>(config.ConnTimesToLive);
  Result<std::unique_ptr<netlink::IClient>> client =
      deps.make_client ? deps.make_client(nc) : [&]() -> Result<std::unique_ptr<netlink::IClient>> {
    auto c = netlink::NewClientWithFactory(nc, netlink::NewNetlinkRequester);
    if (!c) return Fail(c.error());
    return std::unique_ptr<netlink::IClient>(std::move(*c));
  }();
  if (!client) {
    verdicts->StopUalCa();
    return Fail(Error::Wrap("failed to init query agent",
                            Error::Wrap("netlink init error", client.error())));
  }
  auto agent =
      Agent::New(config, std::move(*client), deps.readers ? *deps.readers : DefaultRuleReaders());
  if (!agent) {
    verdicts->StopUalCa();
    return Fail(Error::Wrap("failed to init query agent", agent.error()));
  }
  auto svc = std::make_shared<ServiceImpl>(config, std::move(verdicts), std::move(*agent),
                                           std::move(deps));
  // The service is usable without these networks, so a load failure does not fail construction.
  if (auto st = svc->LoadCloudflareData(); !st) {
    logging::LogWarning("failed to load cloudflare data: {}", st.error());
  }
  return std::shared_ptr<Service>(svc);
}

// Without a defender is_attack stays empty and GetVerdict skips the check. Otherwise the lambda's
// copy of the pointer keeps the defender alive as long as the service.
Result<std::shared_ptr<Service>> NewService(
    const Config& config, std::shared_ptr<captcha_defender::ICaptchaDefender> defender) {
  Dependencies deps;
  if (defender) {
    deps.is_attack = [defender](const wraps::WrappedRequest& r) { return defender->IsAttack(r); };
  }
  return NewServiceWith(config, std::move(deps));
}

}  // namespace vigil::verdict
