/*
 * Turns one HTTP request into one reply for rules, counters, a URL test and the service switches.
 * `Handle` splits the target, finds the route by method and decoded path segments, and calls its
 * handler with the raw query and the decoded id. The handlers share a pattern: check the switch or
 * the admin right, check the caller and input, call the store or matcher, and encode JSON. The
 * first check that fails decides the reply, so the order of checks is part of the behaviour
 * clients see. The object keeps no request state of its own; what lasts is in the store.
 */
#include "internal/uam/api.h"

#include <ctime>

#include "internal/logging/logging.h"
#include "internal/stat/stat.h"
#include "internal/uam/codec.h"
#include "internal/uam/validate.h"
#include "pkg/base/text.h"
#include "pkg/url/url.h"

namespace vigil::uam {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCallerHeader = "X-Kelvar-Caller";
constexpr std::string_view kDomainOwnedHeader = "X-Kelvar-Domain-Owned";
constexpr std::string_view kAdmin = "admin";
constexpr size_t kMaxCallerBytes = 64;
constexpr size_t kMaxDomainBytes = 253;

// The caller as the request headers state it. `domain_owned` is one yes or no for the whole
// request and is not tied to a particular domain name.
struct Principal {
  std::string caller;
  bool domain_owned = false;
  bool IsAdmin() const { return caller == kAdmin; }
};

ApiResponse PlainText(int status, std::string body) {
  ApiResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

ApiResponse WriteJSON(int status, const Json& value) {
  ApiResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = gojson::Encode(value);
  r.body.push_back('\n');
  return r;
}

// Handlers send their failures through here, so each is logged with its code and status before it
// is encoded. The plain-text 404 and 405 replies from routing do not pass this way and are not
// logged here.
ApiResponse WriteError(const HttpError& e) {
  logging::LogWarning("uam: error response {} ({}): {}", e.code, e.status, e.message);
  return WriteJSON(e.status, Json{{"code", e.code}, {"message", e.message}});
}

ApiResponse WriteError(const std::unexpected<HttpError>& e) { return WriteError(e.error()); }

ApiResponse NoContent() {
  ApiResponse r;
  r.status = 204;
  return r;
}

// An absent header reads as empty, so a missing ownership header fails the same test as a wrong
// value. The comparison is exact: "Yes" is refused. The caller limit counts bytes, so 64 pass and
// 65 do not.
ApiResult<Principal> ParsePrincipal(const ApiRequest& req) {
  const std::string_view caller = req.Header(kCallerHeader);
  if (caller.empty()) return ValidationError(fmt::format("missing {} header", kCallerHeader));
  if (caller.size() > kMaxCallerBytes) {
    return ValidationError(fmt::format("{} must be at most 64 characters", kCallerHeader));
  }
  const std::string_view owned = req.Header(kDomainOwnedHeader);
  if (owned != "yes" && owned != "no") {
    return ValidationError(fmt::format("{} header must be {} or {}", kDomainOwnedHeader,
                                       base::GoQuote("yes"), base::GoQuote("no")));
  }
  return Principal{std::string(caller), owned == "yes"};
}

// The decision rests on the caller's name and ownership flag; `domain` serves only to word the
// refusal. An empty domain therefore changes the message but not the result.
ApiResult<void> EnforceWrite(const Principal& p, std::string_view domain) {
  if (p.IsAdmin() || p.domain_owned) return {};
  return ForbiddenError(fmt::format("caller is not authorized for domain {}", domain));
}

// There is no exception for the administrator: a rule can be changed or deleted only under the
// name that created it.
ApiResult<void> EnforceOwnership(const Principal& p, const Rule& rule) {
  if (rule.Owner == p.caller) return {};
  return ForbiddenError("caller does not own this rule");
}

// A user may name itself as owner or leave the owner out, and needs the ownership flag only when
// it filters by domain. Leaving the owner out does not widen the result, because `EffectiveOwner`
// then puts the caller's name into the filter.
ApiResult<void> EnforceRead(const Principal& p, std::string_view owner, std::string_view domain) {
  if (p.IsAdmin()) return {};
  if (!owner.empty() && owner != p.caller) {
    return ForbiddenError("only admin may query rules owned by another user");
  }
  if (!domain.empty() && !p.domain_owned) {
    return ForbiddenError(fmt::format("caller is not authorized for domain {}", domain));
  }
  return {};
}

ApiResult<void> EnforceAdmin(const ApiRequest& req) {
  const std::string_view caller = req.Header(kCallerHeader);
  if (caller.empty()) return ValidationError(fmt::format("missing {} header", kCallerHeader));
  if (caller != kAdmin) return ForbiddenError("only admin may access this endpoint");
  return {};
}

// For the administrator an empty owner stays empty and so asks for no particular owner. For anyone
// else the requested name is ignored, which keeps the store query within the caller's own rules;
// call `EnforceRead` first so that a foreign name is refused and not silently replaced.
std::string EffectiveOwner(const Principal& p, std::string_view owner) {
  return p.IsAdmin() ? std::string(owner) : p.caller;
}

ApiResult<void> ValidateReadFilters(std::string_view owner, std::string_view domain) {
  if (owner.size() > kMaxCallerBytes) {
    return ValidationError("owner must be at most 64 characters");
  }
  if (domain.size() > kMaxDomainBytes) {
    return ValidationError("domain must be at most 253 characters");
  }
  return {};
}

// A decimal id of 1 or more, sign allowed.
std::optional<int64_t> ParseRuleID(std::string_view text) {
  auto v = base::ParseInt(text, 10, 64);
  if (!v || *v < 1) return std::nullopt;
  return *v;
}

// Zero stands for "no filter". That is unambiguous because `ParseRuleID` accepts nothing below 1,
// so an explicit rule_id=0 is an error and not a request for everything.
ApiResult<int64_t> RuleIDFilter(std::string_view text) {
  if (text.empty()) return int64_t{0};
  auto id = ParseRuleID(text);
  if (!id) return ValidationError("rule_id must be a positive integer");
  return *id;
}

std::chrono::nanoseconds SinceLocalMidnight(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  // A negative value makes `mktime` work out whether summer time applied at midnight. Keeping the
  // flag of the current moment would shift midnight by an hour on days when the clocks change.
  lt.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&lt);
  // Elapsed time, not clock reading: at 10:30 this is normally 10h30m, but 9h30m if the clocks
  // went forward an hour earlier that day.
  return now - std::chrono::system_clock::from_time_t(midnight);
}

// Only the listed words are accepted; there is no general duration parser. "today" and an absent
// value depend on `now` and the local zone, while the others are fixed lengths, so "4d" is exactly
// 96 hours whatever the clocks did.
ApiResult<std::chrono::nanoseconds> SinceToWindow(std::string_view since,
                                                  std::chrono::system_clock::time_point now) {
  if (since.empty() || since == "today") return SinceLocalMidnight(now);
  if (since == "1h") return std::chrono::nanoseconds(1h);
  if (since == "4h") return std::chrono::nanoseconds(4h);
  if (since == "24h") return std::chrono::nanoseconds(24h);
  if (since == "4d") return std::chrono::nanoseconds(96h);
  if (since == "7d") return std::chrono::nanoseconds(168h);
  return ValidationError("since must be one of: today, 1h, 4h, 24h, 4d, 7d");
}

// The payload's domain for the write right: its `domain` when that is a text.
std::string StringField(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct TestTarget {
  std::string host;
  std::string uri;
};

ApiResult<TestTarget> ParseTestURL(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  if (text.empty()) return ValidationError("url query parameter is required");
  // Without a scheme, "a.test/login" would parse as a path. As "//a.test/login" it has the host
  // a.test and the path /login. Input such as "/only/path" becomes "///only/path", whose host is
  // empty, and is refused below.
  if (text.find("://") == std::string::npos) text.insert(0, "//");
  auto u = url::Parse(text);
  if (!u) return ValidationError(fmt::format("url is not a valid URL: {}", u.error()));
  TestTarget t;
  // The port and any IPv6 brackets are gone here: "[::1]:80" gives "::1".
  t.host = u->Hostname();
  if (t.host.empty()) return ValidationError("url must include a host");
  t.uri = u->EscapedPath();
  if (t.uri.empty()) t.uri = "/";
  // `force_query` marks a URL that ends in a bare "?", so "/x?" keeps its question mark. The path
  // stays escaped, and the fragment is left out.
  if (!u->raw_query.empty() || u->force_query) {
    t.uri += '?';
    t.uri += u->raw_query;
  }
  return t;
}

// Empty pieces are kept: "/a//b/" gives "a", "", "b" and "". A doubled or trailing slash therefore
// changes the count or leaves an empty segment, and the path does not match its tidy form. A path
// without a leading slash gives no segments. The views point into `path`, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  size_t start = 1;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The view points into `headers` and is valid only while they are unchanged. A header with an
// empty value cannot be told from a missing one.
std::string_view ApiRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return {};
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  const url::Values values = url::ParseQuery(raw_query);
  // The copy is needed because the parsed values are gone when this function returns.
  return std::string(url::First(values, key));
}

struct Api::Route {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
};

// Lives for one handler call. `req` and `query` refer to the request given to `Handle`, so a
// handler must not keep them; `id` is an owned copy because decoding produces new text. It is
// empty on routes without an id.
struct Api::Call {
  const ApiRequest& req;
  std::string_view query;
  std::string id;  // the {id} segment, decoded
  std::string Query(std::string_view key) const { return QueryValue(query, key); }
};

// The store and matcher are held by reference and must outlive this object. An empty clock is
// replaced here, so handlers can call `now_` without a check.
Api::Api(Store& store, Matcher& matcher, Clock now)
    : store_(store), matcher_(matcher), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

ApiResponse Api::Handle(const ApiRequest& req) const {
  static const Route kRoutes[] = {
      {"POST", "/uam/v1/rules", &Api::CreateRule},
      {"GET", "/uam/v1/rules", &Api::ListRules},
      {"PATCH", "/uam/v1/rules/{id}", &Api::UpdateRule},
      {"DELETE", "/uam/v1/rules/{id}", &Api::DeleteRule},
      {"GET", "/uam/v1/counters", &Api::Counters},
      {"GET", "/uam/v1/test", &Api::Test},
      {"GET", "/uam/v1/health", &Api::Health},
      {"GET", "/uam/v1/service/settings", &Api::GetSettings},
      {"PUT", "/uam/v1/service/settings", &Api::PutSettings},
      {"GET", "/uam/v1/service/visibility", &Api::GetVisibility},
      {"PUT", "/uam/v1/service/visibility", &Api::PutVisibility},
  };

  std::string_view target = req.target;
  std::string_view query;
  // The split is at the first "?", so later ones stay part of the query.
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  std::vector<std::string> segments;
  for (std::string_view raw : Segments(target)) {
    // Decoding follows splitting, so an escaped slash stays inside its segment and cannot change
    // the route. One bad escape makes the whole path a 404.
    auto s = url::PathUnescape(raw);
    if (!s) return PlainText(404, "404 page not found\n");
    segments.push_back(std::move(*s));
  }

  std::vector<std::string_view> allowed;
  for (const Route& route : kRoutes) {
    const auto pattern = Segments(route.pattern);
    if (pattern.size() != segments.size()) continue;
    std::string id;
    bool match = true;
    for (size_t i = 0; i < pattern.size() && match; ++i) {
      if (pattern[i] == "{id}") {
        // An empty id does not match, so "/uam/v1/rules/" is a 404 for PATCH and not a lookup of
        // an empty id.
        match = !segments[i].empty();
        id = segments[i];
      } else {
        match = pattern[i] == segments[i];
      }
    }
    if (!match) continue;
    // HEAD runs the GET handler and returns its body as well; leaving the body off the wire is up
    // to the carrier.
    if (req.method == route.method || (req.method == "HEAD" && route.method == "GET")) {
      return (this->*route.handler)(Call{req, query, std::move(id)});
    }
    // The path matched but the method did not. The search goes on, because another entry may have
    // the same path with the right method. What is collected here decides between 404 and 405 and
    // fills the Allow header.
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) return PlainText(404, "404 page not found\n");
  std::sort(allowed.begin(), allowed.end());
  // `unique` removes only neighbours, so the sort must come first. It also fixes the order: PUT on
  // the rules path collects POST, GET and HEAD and answers "GET, HEAD, POST".
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  ApiResponse r = PlainText(405, "Method Not Allowed\n");
  r.headers.emplace_back("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
  return r;
}

namespace {

// Attack mode must be switched on for the rule, counter and test routes.
ApiResult<void> RequireEnabled(Store& store) {
  // The store is asked on every call, so a changed switch takes effect from the next request. A
  // flag that was never set counts as off, while a failed read is a 500 and not a 503.
  auto s = store.Settings();
  if (!s) return InternalError(fmt::format("failed to read settings: {}", s.error()));
  if (!s->Enabled.value_or(false)) {
    return ServiceDisabledError("UAM is disabled on this server (Settings.enabled=false)");
  }
  return {};
}

}  // namespace

ApiResponse Api::CreateRule(const Call& c) const {
  if (auto st = RequireEnabled(store_); !st) return WriteError(st.error());
  auto p = ParsePrincipal(c.req);
  if (!p) return WriteError(p.error());
  auto body = DecodeObject(c.req.body, c.req.body_failed);
  if (!body) return WriteError(body.error());
  // The right comes before full validation, so a caller without it gets 403 even when the payload
  // is also wrong.
  if (auto st = EnforceWrite(*p, StringField(*body, "domain")); !st) return WriteError(st.error());
  auto in = ValidateRuleCreate(*body);
  if (!in) return WriteError(in.error());
  Rule rule;
  // The owner comes from the header and not from the payload, so a caller cannot create a rule in
  // another name. New rules start active.
  rule.Owner = p->caller;
  rule.Active = true;
  rule.Label = std::move(in->Label);
  rule.Domain = std::move(in->Domain);
  rule.CookieTtl = std::move(in->CookieTtl);
  rule.Paths = std::move(in->Paths);
  auto id = store_.CreateRule(rule);
  if (!id) return WriteError(InternalError(fmt::format("failed to create rule: {}", id.error())));
  // The store hands out the id, so it must be filled in before the rule is encoded for the reply.
  rule.ID = *id;
  return WriteJSON(201, RuleToJson(rule));
}

ApiResponse Api::ListRules(const Call& c) const {
  if (auto st = RequireEnabled(store_); !st) return WriteError(st.error());
  auto p = ParsePrincipal(c.req);
  if (!p) return WriteError(p.error());
  const std::string owner = c.Query("owner");
  const std::string domain = c.Query("domain");
  if (auto st = ValidateReadFilters(owner, domain); !st) return WriteError(st.error());
  if (auto st = EnforceRead(*p, owner, domain); !st) return WriteError(st.error());
  auto id = RuleIDFilter(c.Query("rule_id"));
  if (!id) return WriteError(id.error());
  // An empty domain and a zero id mean that those filters were not given.
  auto rules = store_.ListRules(RuleFilter{EffectiveOwner(*p, owner), domain, *id});
  if (!rules) {
    return WriteError(InternalError(fmt::format("failed to list rules: {}", rules.error())));
  }
  Json list = Json::array();
  for (const Rule& r : *rules) list.push_back(RuleToJson(r));
  return WriteJSON(200, list);
}

ApiResponse Api::UpdateRule(const Call& c) const {
  if (auto st = RequireEnabled(store_); !st) return WriteError(st.error());
  auto p = ParsePrincipal(c.req);
  if (!p) return WriteError(p.error());
  auto body = DecodeObject(c.req.body, c.req.body_failed);
  if (!body) return WriteError(body.error());
  if (auto st = EnforceWrite(*p, StringField(*body, "domain")); !st) return WriteError(st.error());
  auto id = ParseRuleID(c.id);
  // The raw text is quoted in this message since it is not a number. This check precedes payload
  // validation, so a bad id is a 404 even with a bad body.
  if (!id) return WriteError(NotFoundError(fmt::format("rule {} not found", base::GoQuote(c.id))));
  auto in = ValidateRuleUpdate(*body);
  if (!in) return WriteError(in.error());
  auto found = store_.GetRule(*id);
  if (!found) {
    return WriteError(InternalError(fmt::format("failed to load rule: {}", found.error())));
  }
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the rule exists.
  if (!*found) return WriteError(NotFoundError(fmt::format("rule {} not found", *id)));
  Rule rule = std::move(**found);
  // Ownership can be checked only now, because the owner is known from the stored rule.
  if (auto st = EnforceOwnership(*p, rule); !st) return WriteError(st.error());
  // Stored paths that do not decode would be lost by writing the rule back without them.
  if (!rule.LoadError.empty() && !in->PathsSet) {
    return WriteError(InternalError(fmt::format("failed to load rule: {}", rule.LoadError)));
  }
  // New paths replace the unreadable ones, so the old error no longer applies and must not appear
  // in the reply.
  rule.LoadError.clear();
  if (in->Active) rule.Active = *in->Active;
  if (in->CookieTtl) rule.CookieTtl = std::move(*in->CookieTtl);
  if (in->Label) rule.Label = std::move(*in->Label);
  // `PathsSet` is separate from the value because an explicit null clears the paths, while a
  // payload without the member leaves them as they are. The other fields change only when given.
  if (in->PathsSet) rule.Paths = std::move(in->Paths);
  if (auto st = store_.UpdateRule(rule); !st) {
    return WriteError(InternalError(fmt::format("failed to update rule: {}", st.error())));
  }
  return WriteJSON(200, RuleToJson(rule));
}

ApiResponse Api::DeleteRule(const Call& c) const {
  if (auto st = RequireEnabled(store_); !st) return WriteError(st.error());
  auto p = ParsePrincipal(c.req);
  if (!p) return WriteError(p.error());
  if (auto st = EnforceWrite(*p, c.Query("domain")); !st) return WriteError(st.error());
  auto id = ParseRuleID(c.id);
  // An id that cannot exist gets the same answer as one already gone, so repeating a delete
  // succeeds. The write right was checked first, so a caller without it still gets 403.
  if (!id) return NoContent();
  auto found = store_.GetRule(*id);
  if (!found) {
    return WriteError(InternalError(fmt::format("failed to load rule: {}", found.error())));
  }
  if (!*found) return NoContent();
  if (auto st = EnforceOwnership(*p, **found); !st) return WriteError(st.error());
  if (auto st = store_.DeleteRule(*id); !st) {
    return WriteError(InternalError(fmt::format("failed to delete rule: {}", st.error())));
  }
  return NoContent();
}

ApiResponse Api::Counters(const Call& c) const {
  if (auto st = RequireEnabled(store_); !st) return WriteError(st.error());
  auto p = ParsePrincipal(c.req);
  if (!p) return WriteError(p.error());
  const std::string owner = c.Query("owner");
  const std::string domain = c.Query("domain");
  if (auto st = ValidateReadFilters(owner, domain); !st) return WriteError(st.error());
  // The window is checked before the read right, so a bad `since` gives 400 even to a caller who
  // would be refused.
  auto window = SinceToWindow(c.Query("since"), now_());
  if (!window) return WriteError(window.error());
  if (auto st = EnforceRead(*p, owner, domain); !st) return WriteError(st.error());
  auto id = RuleIDFilter(c.Query("rule_id"));
  if (!id) return WriteError(id.error());
  auto counters = store_.CountersRules(RuleFilter{EffectiveOwner(*p, owner), domain, *id}, *window);
  if (!counters) {
    return WriteError(InternalError(fmt::format("failed to read counters: {}", counters.error())));
  }
  Json list = Json::array();
  for (const Counter& r : *counters) list.push_back(CounterToJson(r));
  return WriteJSON(200, list);
}

ApiResponse Api::Test(const Call& c) const {
  if (auto st = RequireEnabled(store_); !st) return WriteError(st.error());
  auto t = ParseTestURL(c.Query("url"));
  if (!t) return WriteError(t.error());
  const MatchResult m = matcher_.MatchRequest(t->host, {t->uri});
  // Zero reports that no rule matched; it cannot clash with a rule, since the API accepts ids from
  // 1.
  return WriteJSON(200, Json{{"rule_id", m.Matched ? m.RuleID : 0}});
}

ApiResponse Api::Health(const Call&) const { return WriteJSON(200, Json{{"ok", true}}); }

ApiResponse Api::GetSettings(const Call&) const {
  auto s = store_.Settings();
  if (!s) return WriteError(InternalError(fmt::format("failed to read settings: {}", s.error())));
  return WriteJSON(200, Json{{"enabled", s->Enabled.value_or(false)}});
}

// Leaves out `RequireEnabled`, because otherwise a service that is off could not be switched on
// here. Only the caller header is needed, not the ownership one.
ApiResponse Api::PutSettings(const Call& c) const {
  if (auto st = EnforceAdmin(c.req); !st) return WriteError(st.error());
  auto body = DecodeObject(c.req.body, c.req.body_failed);
  if (!body) return WriteError(body.error());
  auto in = ValidateSettings(*body);
  if (!in) return WriteError(in.error());
  if (auto st = store_.SetSettings(*in); !st) {
    return WriteError(InternalError(fmt::format("failed to save settings: {}", st.error())));
  }
  // Reported only after the save worked, so a failed write does not leave the statistic ahead of
  // the store. `Enabled` is read without a check and relies on `ValidateSettings` having filled
  // it.
  stat::SetUamEnabled(*in->Enabled);
  return WriteJSON(200, Json{{"enabled", *in->Enabled}});
}

ApiResponse Api::GetVisibility(const Call&) const {
  auto v = store_.Visibility();
  if (!v) {
    return WriteError(InternalError(fmt::format("failed to read visibility: {}", v.error())));
  }
  return WriteJSON(200, Json{{"allowed_for_users", v->AllowedForUsers.value_or(false)}});
}

// Follows the same steps as `PutSettings` but reports no statistic. It works while the service is
// off, so visibility can be set before switching on.
ApiResponse Api::PutVisibility(const Call& c) const {
  if (auto st = EnforceAdmin(c.req); !st) return WriteError(st.error());
  auto body = DecodeObject(c.req.body, c.req.body_failed);
  if (!body) return WriteError(body.error());
  auto in = ValidateVisibility(*body);
  if (!in) return WriteError(in.error());
  if (auto st = store_.SetVisibility(*in); !st) {
    return WriteError(InternalError(fmt::format("failed to save visibility: {}", st.error())));
  }
  return WriteJSON(200, Json{{"allowed_for_users", *in->AllowedForUsers}});
}

}  // namespace vigil::uam
