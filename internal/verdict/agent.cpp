/*
 * Decides how an address is treated by testing it against configured ipsets and the firewall's
 * country sets. The constructor turns set references into groups once, while the country sets live
 * in process-wide snapshots that a background thread replaces periodically. Query walks the groups
 * in priority order and stops at the first hit, handing gray and splash hits to ResolveGray for
 * the exceptions. Match flattens the groups into one ordered list and reports a category per
 * address. Each of the two gives its netlink calls one shared deadline. Stop must run before the
 * object goes, which the destructor ensures.
 */
#include "internal/verdict/agent.h"

#include <algorithm>
#include <cerrno>
#include <future>

#include "internal/iptables/iptables.h"
#include "internal/logging/logging.h"
#include "internal/nftables/nftables.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"

namespace vigil::verdict {

namespace {

using msgmodsec::IpCategory;
using netlink::Clock;

// Snapshots replaced as a whole, so that request threads never wait behind a refresh and a
// refresh never waits behind request traffic.
struct CountryLists {
  std::mutex mu;
  // Both lists start as empty vectors, not null pointers, so a reader may dereference a snapshot
  // even before the first pull.
  std::shared_ptr<const std::vector<IpSetEntity>> allow =
      std::make_shared<const std::vector<IpSetEntity>>();
  std::shared_ptr<const std::vector<IpSetEntity>> deny =
      std::make_shared<const std::vector<IpSetEntity>>();
};
CountryLists& Countries() {
  static auto* c = new CountryLists();  // process-wide, never destroyed
  return *c;
}

std::string ListText(const std::vector<IpSetEntity>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    // Doubled braces print as literal ones: sets a (family 2) and b (family 10) come out as [{a 2}
    // {b 10}].
    out += fmt::format("{{{} {}}}", l[i].setName, l[i].family);
  }
  return out + "]";
}

// Call with the Countries lock held. The comparison depends on order as well as content, which
// works because every pull builds its lists in the same order. Only the pointer is replaced, so a
// reader still holding the old snapshot sees it unchanged.
void StoreList(std::shared_ptr<const std::vector<IpSetEntity>>& stored,
               std::vector<IpSetEntity> next, const char* what) {
  if (*stored != next) logging::LogDebug("setting {} Country List: {}", what, ListText(next));
  stored = std::make_shared<const std::vector<IpSetEntity>>(std::move(next));
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool BadEscapesOrControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and count as
    // controls.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == '%') {
      // Both hex digits must lie inside the text: in "a%4" the percent sign is at 1, and 1 + 2
      // reaches the size 3, so the reference is refused.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return true;
      }
    }
  }
  return false;
}

bool IsNotExist(const Error& e) { return e.Errno() == ENOENT; }

}  // namespace

std::vector<IpSetEntity> GetSetsProto(const std::vector<std::string>& refs) {
  std::vector<IpSetEntity> out;
  for (const auto& ref : refs) {
    std::string_view s = ref;
    if (BadEscapesOrControls(s)) continue;
    // Go's scheme rule: letters first, then letters, digits, "+", "-", "."; up to ":".
    size_t colon = std::string_view::npos;
    bool invalid = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ':') {
        if (i == 0) invalid = true;
        colon = i;
        break;
      }
      if (!IsSchemeChar(s[i], i == 0)) {
        if (i == 0 && s[i] >= '0' && s[i] <= '9') {
          // A leading digit is a scheme error only when a colon follows.
          if (s.find(':') != std::string_view::npos) invalid = true;
        }
        // A character that no scheme may contain ends the search, so a later colon does not count:
        // "a/b:c" stops at the slash and is taken whole as a plain name.
        break;
      }
    }
    if (invalid) continue;
    if (colon == std::string_view::npos) {
      if (!s.empty()) out.push_back(IpSetEntity{std::string(s), 2});
      continue;
    }
    const std::string scheme = base::AsciiLower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    std::string name;
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      std::string host;
      if (!wraps::HostnameOf(authority, host)) continue;
      if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      name = std::string(authority);
    }
    uint8_t family;
    if (scheme == "ip" || scheme == "ipv4") {
      family = 2;
    } else if (scheme == "ipv6") {
      family = 10;
    } else if (scheme == "list") {
      family = 0;
    } else {
      continue;
    }
    if (name.empty()) continue;
    out.push_back(IpSetEntity{std::move(name), family});
  }
  return out;
}

// The table is opened anew on every call, so a tool that failed at one pull is tried again at the
// next.
RuleReaders DefaultRuleReaders() {
  RuleReaders r;
  r.iptables = [](bool ipv6) -> Result<std::map<std::string, std::string>> {
    auto t = iptables::GetIpTables("filter", ipv6);
    if (!t) return Fail(t.error());
    return t->GetSetNames(true, true);
  };
  r.nftables = [](bool ipv6) -> Result<std::map<std::string, std::string>> {
    auto t = nftables::Init("filter", ipv6);
    if (!t) return Fail(t.error());
    return t->GetSetNames(true, true);
  };
  return r;
}

CountryList GetAllowCountryList() {
  auto& c = Countries();
  // The returned pointer is copied before the guard unlocks, so it cannot race with StoreList
  // replacing it.
  std::lock_guard lk(c.mu);
  return c.allow;
}
CountryList GetDenyCountryList() {
  auto& c = Countries();
  std::lock_guard lk(c.mu);
  return c.deny;
}

// Reads the firewall without holding the lock and takes it only to publish. Each family is settled
// separately, so IPv4 may come from iptables and IPv6 from nftables. When neither reader delivers
// names for a family, that family has no entries in the new lists; old ones are not carried over.
void PullCountriesIpSets(const RuleReaders& readers) {
  std::vector<IpSetEntity> allow, deny;
  for (bool ipv6 : {false, true}) {
    std::map<std::string, std::string> names;
    // A reader may be left unset, and calling an empty std::function would throw.
    if (readers.iptables) {
      if (auto r = readers.iptables(ipv6); r) names = std::move(*r);
    }
    if (names.empty() && readers.nftables) {
      if (auto r = readers.nftables(ipv6); r) names = std::move(*r);
    }
    const uint8_t family = ipv6 ? 10 : 2;
    // Verdicts are matched exactly: DROP and REJECT put the set on the deny list, and any other
    // text puts it on the allow list.
    for (const auto& [name, verdict] : names) {  // sorted by name: stable logs
      (verdict == "DROP" || verdict == "REJECT" ? deny : allow)
          .push_back(IpSetEntity{name, family});
    }
  }
  auto& c = Countries();
  std::lock_guard lk(c.mu);
  StoreList(c.allow, std::move(allow), "Allow");
  StoreList(c.deny, std::move(deny), "Deny");
}

// The groups are filled here and not changed afterwards, which is why the query methods read them
// without taking mu_.
Agent::Agent(const Config& cfg, std::unique_ptr<netlink::IClient> client, RuleReaders readers)
    : cfg_(cfg), nl_(std::move(client)), readers_(std::move(readers)) {
  white_ = GetSetsProto(cfg.WhiteListIPSet);
  white_static_ = GetSetsProto(cfg.WhitelistStaticIpSet);
  remote_proxy_ = GetSetsProto(cfg.RemoteProxylistIpSet);
  ignore_ = GetSetsProto(cfg.IgnorelistIpSet);
  black_local_ = GetSetsProto(cfg.BlacklistLocalIpSet);
  black_ = GetSetsProto(cfg.BlacklistIpSet);
  gray_ = GetSetsProto(cfg.GraylistIpSet);
  splash_ = GetSetsProto(cfg.SplashIpSet);
}

// Needed for the thread as well: destroying a std::thread that is still joinable terminates the
// process.
Agent::~Agent() { Stop(); }

// The first pull runs on the caller's thread, so the country lists have been read once before the
// agent is handed out. The refresh thread starts last, on a fully built object, and may keep the
// raw pointer because the destructor joins it.
Result<std::unique_ptr<Agent>> Agent::New(const Config& cfg,
                                          std::unique_ptr<netlink::IClient> client,
                                          RuleReaders readers) {
  std::unique_ptr<Agent> a(new Agent(cfg, std::move(client), std::move(readers)));
  PullCountriesIpSets(a->readers_);
  a->refresh_ = std::thread([p = a.get()] { p->RefreshLoop(); });
  return a;
}

void Agent::RefreshLoop() {
  // A period of 0 would spin: it takes the default.
  const auto period =
      std::chrono::seconds(cfg_.CountryCheckInterval > 0 ? cfg_.CountryCheckInterval : 90);
  // The schedule is fixed rather than measured from the end of a pull: with a period of 90, a pull
  // from second 90 to 100 is followed by one at 180, not 190.
  auto next = Clock::now() + period;
  std::unique_lock lk(mu_);
  for (;;) {
    // Returns true only once stopping_ is set; a timeout gives false and leads to a pull. The
    // predicate also covers spurious wakeups and a stop requested during a pull.
    if (cv_.wait_until(lk, next, [&] { return stopping_; })) return;
    // The pull may take long, and holding mu_ through it would block Stop before it could set its
    // flags.
    lk.unlock();
    PullCountriesIpSets(readers_);
    lk.lock();
    next += period;
    // After a pull longer than the period the missed turns are dropped, not made up: one running
    // from second 90 to 190 leaves next at 180, so it moves to 280.
    if (next < Clock::now()) next = Clock::now() + period;
  }
}

void Agent::Stop() {
  {
    // Setting the flag under mu_ keeps the wakeup from being lost between the loop's predicate
    // check and its wait. stopped_ turns later calls, such as the destructor's, into no-ops.
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  // The client stops on its own thread while this one joins the refresh thread, so neither has to
  // finish before the other begins. The get() below waits for the client and rethrows whatever its
  // Stop threw.
  auto client_stop = std::async(std::launch::async, [this] { nl_->Stop(); });
  if (refresh_.joinable()) refresh_.join();
  client_stop.get();
}

// A failed listing is logged and returned as empty, so callers treat the list as having no members
// and carry on. A missing set is logged at debug level only.
std::vector<std::string> Agent::ListSet(const std::string& name, netlink::Deadline deadline,
                                        bool use_cache) {
  auto r = nl_->List(name, deadline, use_cache);
  if (r) return std::move(*r);
  if (IsNotExist(r.error())) {
    logging::LogDebug("ipset list error: ipset {} does not exist", name);
  } else {
    logging::LogError("failed to get ipset {} contents: {}", name, r.error());
  }
  return {};
}

// Three outcomes: true for the first set that holds the address, false when none does, and an
// error when a lookup failed for a reason other than those counted as a miss below. Sets of the
// other family are skipped.
Result<bool> Agent::CheckSets(const std::vector<IpSetEntity>& group, const ipaddr::IpAddr& ip,
                              const std::string& text, netlink::Deadline deadline) {
  const uint8_t family = ip.Family();
  const char* marker = family == 2 ? ".ipv4." : ".ipv6.";
  auto test = [&](const std::string& set) -> Result<bool> {
    auto r = nl_->Test(set, ip.Wire(), deadline);
    if (r) return *r;
    // Tested before ENOENT: an error that carries an ipset code counts as a miss and is not
    // logged.
    if (netlink::IpSetCode(r.error()) != 0) return false;
    if (IsNotExist(r.error())) {
      logging::LogDebug("check/ipset {} ({}) does not exist", set, text);
      return false;
    }
    logging::LogError("check/ipset ({}) lookup for {} has failed: {}", set, text, r.error());
    return Fail(r.error());
  };
  for (const auto& e : group) {
    if (e.family == family) {
      auto r = test(e.setName);
      // Leaves on a hit and on an error alike, so the remaining sets are tested only after a clear
      // miss.
      if (!r || *r) return r;
    } else if (e.family == 0 && e.setName.find(marker) != std::string::npos) {
      // A list:set has no family of its own, so the marker in its name decides: one containing
      // ".ipv4." is opened for IPv4 addresses only. Its members come through the client's cache,
      // then are tested one by one.
      for (const auto& member : ListSet(e.setName, deadline, true)) {
        auto r = test(member);
        if (!r || *r) return r;
      }
    }
  }
  return false;
}

// Looks for a reason not to challenge an address found in a gray or splash set. The order is the
// priority: set membership first, then the whitelisted domain, then an existing cookie or
// Cloudflare, and only then captcha or splash.
Result<Kind> Agent::ResolveGray(const ipaddr::IpAddr& ip, const std::string& text,
                                netlink::Deadline deadline, bool wl_domain, bool cookie,
                                bool cloudflare, bool gray, bool proxied) {
  const std::string q = base::GoQuote(text);
  auto hit = [&](const std::vector<IpSetEntity>& g) { return CheckSets(g, ip, text, deadline); };
  // For a proxied address Query has already tested these three groups and found no hit.
  if (!proxied) {
    auto r = hit(remote_proxy_);
    if (!r) return Fail(r.error());
    if (*r) {
      logging::LogDebug("ip address {} found in 'remoteProxyListIPSet'", q);
      return Kind::kRemoteProxy;
    }
    r = hit(white_);
    if (!r) return Fail(r.error());
    if (*r) {
      logging::LogDebug("ip address {} found in graylist but also in 'whiteListIPSet'", q);
      return Kind::kWhite;
    }
    r = hit(white_static_);
    if (!r) return Fail(r.error());
    if (*r) {
      logging::LogDebug("ip address {} found in graylist but also in 'whitelistStaticIpSet'", q);
      return Kind::kWhiteStatic;
    }
  }
  auto r = hit(ignore_);
  if (!r) return Fail(r.error());
  if (*r) {
    logging::LogDebug("ip address {} found in 'ignoreListIPSet'", q);
    return Kind::kIgnored;
  }
  if (wl_domain) {
    logging::LogDebug("ip address {} found in '{}', but domain whitelisted", q,
                      gray ? "grayListIPSet" : "splashIPSet");
    return Kind::kWlDomain;
  }
  if (cookie || cloudflare) {
    if (cookie) {
      logging::LogInfo("{}: splash not shown for {}, cookie exists", text,
                       gray ? "graylist" : "splashlist");
    }
    logging::LogDebug("ip address {} found in graylist-type set, but splash won't be shown", q);
    return Kind::kNotFound;
  }
  return gray ? Kind::kCaptcha : Kind::kSplash;
}

// The first matching group decides. A lookup error ends the query with kErr instead of moving on,
// so a lower group never answers for a higher one that could not be read.
Kind Agent::Query(std::string_view real_ip, std::string_view conn_ip, bool port_protection,
                  bool ezoic, bool wl_domain, bool cookie, bool cloudflare) {
  if (ezoic) return Kind::kNotFound;
  auto ip = ipaddr::ParseIp(real_ip);
  if (!ip) {
    logging::LogWarning("query/failed to parse ip: {}", base::GoQuote(real_ip));
    return Kind::kErr;
  }
  const std::string text = ipaddr::FormatIp(*ip);
  const std::string q = base::GoQuote(text);
  // One deadline for the whole query: every group tested uses up part of the same time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(cfg_.QueryBatchWaitTimeoutMs);
  logging::LogDebug("ip address {} vs real ip {}", conn_ip, real_ip);
  const bool proxied = real_ip != conn_ip;

  struct Step {
    const std::vector<IpSetEntity>* group;
    Kind kind;
    const char* word;
  };
  if (proxied) {
    // Holding the snapshot here keeps deny.get() valid in the table below even if a refresh
    // replaces the list meanwhile.
    const auto deny = GetDenyCountryList();
    const Step steps[] = {
        {&remote_proxy_, Kind::kRemoteProxy, "'remoteProxyListIPSet'"},
        {&white_, Kind::kWhite, "'whiteListIPSet' (via proxy)"},
        {&black_local_, Kind::kBlackLocal, "'blacklistLocalIpSet'"},
        {deny.get(), Kind::kCountryBlack, "'countriesBlackListIpSets'"},
        {&white_static_, Kind::kWhiteStatic, "'whitelistStaticIpSet' (via proxy)"},
        {&black_, Kind::kBlack, "'blackListIPSet'"},
    };
    // Table order is priority: an address in both the whitelist and the local blacklist is white,
    // but one in the local blacklist and the static whitelist is blacklisted.
    for (const auto& s : steps) {
      auto r = CheckSets(*s.group, *ip, text, deadline);
      if (!r) return Kind::kErr;
      if (*r) {
        logging::LogDebug("ip address {} found in {}", q, s.word);
        return s.kind;
      }
    }
  }
  // Gray goes first, so an address in both groups is considered for a captcha and not for a
  // splash.
  for (bool gray : {true, false}) {
    auto r = CheckSets(gray ? gray_ : splash_, *ip, text, deadline);
    if (!r) return Kind::kErr;
    if (*r) {
      logging::LogDebug("ip address {} found in {}", q, gray ? "'grayListIPSet'" : "'splashIPSet'");
      auto k = ResolveGray(*ip, text, deadline, wl_domain, cookie, cloudflare, gray, proxied);
      return k ? *k : Kind::kErr;
    }
  }
  // From here on port protection turns a miss into a splash, unless the visitor already has a
  // cookie.
  if (!port_protection || cookie) {
    logging::LogDebug("ip address {} not found", q);
    return Kind::kNotFound;
  }
  // A direct address has not been tested against these groups yet, since its gray and splash
  // lookups missed and ResolveGray did not run.
  if (!proxied) {
    const Step steps[] = {
        {&remote_proxy_, Kind::kRemoteProxy, "'remoteProxyListIPSet'"},
        {&white_, Kind::kWhite, "'whiteListIPSet' (port-protection bypass)"},
        {&white_static_, Kind::kWhiteStatic, "'whitelistStaticIpSet' (port-protection bypass)"},
        {&ignore_, Kind::kIgnored, "'ignoreListIPSet'"},
    };
    for (const auto& s : steps) {
      auto r = CheckSets(*s.group, *ip, text, deadline);
      if (!r) return Kind::kErr;
      if (*r) {
        logging::LogDebug("ip address {} found in {}", q, s.word);
        return s.kind;
      }
    }
  }
  logging::LogDebug("ip address {} not found but splash is shown (port-protection)", q);
  return Kind::kSplash;
}

// An address that does not parse is left out, so the result can be shorter than the input and must
// be matched by Ip, not by position. An address found nowhere is returned with the default
// category.
std::vector<msgmodsec::SearchIPResponse_FoundIP> Agent::Match(const std::vector<std::string>& ips,
                                                              bool allow_cache,
                                                              int32_t timeout_ms) {
  const auto wait = timeout_ms != 0 ? std::chrono::milliseconds(timeout_ms)
                                    : std::chrono::milliseconds(cfg_.QueryBatchWaitTimeoutMs);
  const auto deadline = Clock::now() + wait;
  // Both snapshots stay referenced until the return, because groups holds raw pointers into them.
  const auto allow = GetAllowCountryList();
  const auto deny = GetDenyCountryList();
  struct Categorized {
    IpSetEntity entry;
    IpCategory category;
  };
  std::vector<Categorized> sets;
  // The order sets the priority, as the first hit below fixes the category: an address in both
  // white_ and black_ is reported as white.
  const std::pair<const std::vector<IpSetEntity>*, IpCategory> groups[] = {
      {&remote_proxy_, IpCategory::CATEGORY_WHITE}, {&white_, IpCategory::CATEGORY_WHITE},
      {allow.get(), IpCategory::CATEGORY_WHITE},    {&black_local_, IpCategory::CATEGORY_BLACK},
      {deny.get(), IpCategory::CATEGORY_BLACK},     {&white_static_, IpCategory::CATEGORY_WHITE},
      {&black_, IpCategory::CATEGORY_BLACK},        {&gray_, IpCategory::CATEGORY_GRAY},
      {&splash_, IpCategory::CATEGORY_GRAYSPLASH},
  };
  for (const auto& [group, category] : groups) {
    for (const auto& e : *group) {
      if (e.family == 2 || e.family == 10) {
        sets.push_back({e, category});
      } else if (e.family == 0) {
        uint8_t fam = 0;
        if (e.setName.find(".ipv4.") != std::string::npos) {
          fam = 2;
        } else if (e.setName.find(".ipv6.") != std::string::npos) {
          fam = 10;
        } else {
          continue;
        }
        // Lists are expanded once, before any address is tested, so their members are fetched once
        // per call and not once per address. The members take the family named by the marker, and
        // a list without a marker was skipped above.
        for (auto& m : ListSet(e.setName, deadline, allow_cache)) {
          sets.push_back({IpSetEntity{std::move(m), fam}, category});
        }
      }
    }
  }
  std::vector<msgmodsec::SearchIPResponse_FoundIP> out;
  for (const auto& text : ips) {
    auto ip = ipaddr::ParseIp(text);
    if (!ip) {
      logging::LogWarning("match/failed to parse ip: {}", base::GoQuote(text));
      continue;
    }
    const std::string canon = ipaddr::FormatIp(*ip);
    msgmodsec::SearchIPResponse_FoundIP found;
    found.Ip = canon;
    for (const auto& s : sets) {
      if (s.entry.family != ip->Family()) continue;
      auto r = nl_->NoPoolTest(s.entry.setName, ip->Wire(), deadline);
      if (r && *r) {
        found.Category = s.category;
        break;
      }
      // Unlike CheckSets, an error does not end the search: the next set is tried, and a later hit
      // can still give the category.
      if (r || netlink::IpSetCode(r.error()) != 0) continue;
      if (IsNotExist(r.error())) {
        logging::LogDebug("match/ipset {} ({}) does not exist", s.entry.setName, canon);
      } else {
        logging::LogError("match/ipset ({}) lookup for {} has failed: {}", s.entry.setName, canon,
                          r.error());
      }
    }
    out.push_back(std::move(found));
  }
  return out;
}

}  // namespace vigil::verdict
