/*
 * Runs a proof-of-browser challenge: a page carries two numbers derived from a keyed hash, the
 * client sends back their sum, and a correct sum earns a signed cookie. Init builds an immutable
 * State record and swaps it in atomically, and request methods read it through Snapshot without
 * waiting for Init. ShowSplash hashes address, user agent, key, time and cookie lifetime into the
 * page; Process hashes the same values again from the check request and compares, so nothing is
 * stored per page shown. CheckCookie later verifies the cookie in the same stateless way. The one
 * table that requests change is GuessBound, which counts wrong answers per client under its own
 * mutex.
 */
#include "internal/splash/splash.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "internal/cnotifier/cnotifier.h"
#include "internal/logging/logging.h"
#include "internal/splash/page.h"
#include "pkg/base/file.h"
#include "pkg/base/hash.h"
#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"
#include "pkg/url/url.h"

namespace vigil::splash {

namespace {

using msgmodsec::Action;
using msgmodsec::Response;

// Each pair is the listening port, then the public port it stands for: a request accepted on 52233
// was sent by the client to 8443. PublicPort searches the first column only.
constexpr std::array<std::pair<int32_t, int32_t>, 14> kKnownPorts{{
    {80, 80},
    {443, 443},
    {8086, 8086},
    {52223, 443},
    {52224, 80},
    {52227, 2087},
    {52228, 2086},
    {52229, 2083},
    {52230, 2082},
    {52231, 2096},
    {52232, 2095},
    {52233, 8443},
    {52234, 8880},
    {52235, 2222},
}};

constexpr std::string_view kCacheControl =
    "private, no-cache, no-store, must-revalidate, max-age=0";
constexpr std::string_view kJsonRefusal =
    "{\n\t\"message\": \"Access denied by Kelvara bot-protection. IPs used for automation should "
    "be whitelisted\"\n}";
// Init replaces these markers in index.html with file contents. It searches for them in the order
// style, spinner, script, so the page must hold them in that order.
constexpr std::string_view kStyleMarker = "/* file-include:style.css */";
constexpr std::string_view kSpinnerMarker = "<!-- file-include:spinner.html -->";
constexpr std::string_view kScriptMarker = "/* file-include:script.js */";
// Bytes allowed for a return target; Bound shortens whatever is longer.
constexpr size_t kMaxTarget = 2048;
// Seconds a page stays answerable. An age of exactly 60 still passes, because Validate refuses
// only what is older.
constexpr int64_t kMaxCheckAge = 60;

// One generator per thread, seeded once on first use, so callers need no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SHA-1 over the four parts, written as 40 lower-case hex characters into `out`.
void HashInto(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
              char out[40]) {
  // Ties the OpenSSL context to the thread: it is created on the thread's first hash and freed
  // when the thread ends.
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx t;
  static const EVP_MD* const kSha1 = EVP_sha1();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Init resets the reused context, so nothing of the previous hash carries over and no call has
  // to allocate a new one.
  EVP_DigestInit_ex(t.ctx, kSha1, nullptr);
  // The parts are fed back to back without separators. Whoever recomputes a hash must pass the
  // same bytes in the same order: address, user agent, key, suffix.
  EVP_DigestUpdate(t.ctx, a.data(), a.size());
  EVP_DigestUpdate(t.ctx, b.data(), b.size());
  EVP_DigestUpdate(t.ctx, c.data(), c.size());
  EVP_DigestUpdate(t.ctx, d.data(), d.size());
  EVP_DigestFinal_ex(t.ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  // 20 digest bytes give exactly 40 characters and no terminating zero, so `out` must be read with
  // its length. The byte 0xaf becomes 'a' then 'f'.
  for (unsigned int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
}

// The expected answer of a page: two numbers made of the character codes of hex digits.
uint32_t Expected(std::string_view hash) {
  auto code = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(hash[i])); };
  // Three character codes are packed as base-256 digits. A hash starting with "a1f" gives 97*65536
  // + 49*256 + 102 = 6369638. The largest code is 102 for 'f', so the sum of both numbers stays at
  // or below 13421772 and cannot overflow. The hash must have at least 20 characters, which
  // Validate checks first.
  const uint32_t west = code(0) * 65536 + code(1) * 256 + code(2);
  const uint32_t east = code(17) * 65536 + code(18) * 256 + code(19);
  return west + east;
}

// Walks the name once, tracking the length of the current label and the previous character. Labels
// hold 1 to 63 letters, digits or hyphens and neither start nor end with a hyphen.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  // Starting as if after a dot makes the first label obey the same rules as later ones: a leading
  // hyphen or a second leading dot is refused.
  char last = '.';
  bool letter = false;
  int part = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-' || part > 63 || part == 0) return false;
      part = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && part <= 63 && letter;
}

// Whether a query piece is an earlier random parameter: ^__kv-[A-Za-z0-9]{8}=\d+$.
bool IsRandomParam(std::string_view p) {
  if (p.size() < 16 || !p.starts_with("__kv-") || p[13] != '=') return false;
  for (size_t i = 5; i < 13; ++i) {
    const char c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return std::all_of(p.begin() + 14, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both forms carry ErrorKind::kInit; a given cause is kept inside the new error instead of being
// merged into its message.
Error InitErr(std::string message, std::optional<Error> cause = std::nullopt) {
  if (cause) return Error::WrapText(std::move(message), std::move(*cause), ErrorKind::kInit);
  return Error(std::move(message), ErrorKind::kInit);
}

Error ValidationErr(std::string message) {
  return Error(std::move(message), ErrorKind::kValidation);
}

// The return target before bounding: the request's URL as the client saw it.
std::string RawTarget(const wraps::WrappedRequest& r, const url::URL& u) {
  const int32_t port = r.GetServerPort();
  // A port that is not in the table counts as its own public port.
  const int32_t pub = PublicPort(port).value_or(port);
  // On the two default ports the request's URL already reads as the client typed it, so it is
  // returned unchanged.
  if (pub == 80 || pub == 443) return std::string(r.GetUrl());
  std::string out = u.scheme + "://" + u.host;
  // A request on listening port 52233 gets ":8443" after its host, unless the URL names a port
  // itself.
  if (u.Port().empty()) out += ":" + std::to_string(pub);
  out += u.RequestURI();
  return out;
}

// Shortens in stages and stops at the first result that fits: the whole URL, then without its
// query, then with the path reduced to "/", and finally a bare "/". A 3000-byte URL with a
// 2500-byte query therefore keeps its path and loses only the query.
std::string Bound(const std::string& target) {
  auto u = url::Parse(target);
  if (!u) return "/";
  url::Values q = url::ParseQuery(u->raw_query);
  // Removing an earlier "pdata" keeps return targets from nesting inside each other. The query is
  // encoded anew only when one was removed; otherwise its text stays as it came.
  if (q.erase("pdata") > 0) u->raw_query = url::Encode(q);
  std::string s = u->String();
  if (s.size() <= kMaxTarget) return s;
  u->raw_query.clear();
  u->force_query = false;
  s = u->String();
  if (s.size() <= kMaxTarget) return s;
  u->path = "/";
  u->raw_path.clear();
  u->fragment.clear();
  u->raw_fragment.clear();
  s = u->String();
  if (s.size() <= kMaxTarget) return s;
  // Reached when scheme and host alone exceed the limit.
  return "/";
}

// Text that is no 64-bit integer yields 0, which CreateCookie turns into the default lifetime.
int64_t TtlParam(const url::Values& q) {
  auto v = base::ParseInt(url::First(q, "cttl"), 10, 64);
  return v ? *v : 0;
}

// How a check request fared; `wrong_answer` when the answer itself was not the page's.
struct CheckOutcome {
  Status status;
  bool wrong_answer = false;
};

// The answer is checked before anything else, and only its two failures set `wrong_answer`. A late
// page or a detected bot that answered correctly is refused but does not count as guessing.
CheckOutcome Validate(std::string_view hash, std::string_view answer, std::string_view id,
                      std::string_view ts, const std::vector<std::string>& failed_checks,
                      int64_t now_unix) {
  auto n = base::ParseUint(answer, 10, 32);
  if (!n) return {Fail(ValidationErr(n.error().text())), true};
  // The length test must come first, since Expected reads up to index 19.
  if (hash.size() < 20 || *n != Expected(hash)) {
    return {Fail(ValidationErr("challenge does not match")), true};
  }
  // With the clock at 1000, stamps from 940 to 1005 pass, both ends included.
  auto t = base::ParseInt(ts, 10, 64);
  if (!t) return {Fail(ValidationErr("timestamp is not convertible to integer"))};
  // Compared without arithmetic on the client's number, which may be any 64-bit value.
  if (*t < now_unix - kMaxCheckAge) return {Fail(ValidationErr("timestamp expired"))};
  if (*t > now_unix + kMaxClockSkew) return {Fail(ValidationErr("timestamp is in the future"))};
  // The sum is right, but the page reported automation. The names of the failed checks go into the
  // error text only.
  if (id == BotMarker()) {
    std::string joined;
    for (const auto& c : failed_checks) {
      if (!joined.empty()) joined += " | ";
      joined += c;
    }
    return {Fail(ValidationErr("following bot activities detected: " + joined))};
  }
  return {};
}

// The answer of a check request against the page it claims to come from. The page's cookie
// lifetime enters the hash, but a client that guesses picks it: only lifetimes a setting can
// offer are accepted.
CheckOutcome CheckChallenge(const wraps::WrappedRequest& r, const url::Values& q,
                            std::string_view key, int64_t default_ttl, int64_t now) {
  const std::string_view ts = url::First(q, "ts");
  const std::string_view cttl = url::First(q, "cttl");
  // The suffix is built from the raw query text, not from parsed numbers, because it must match
  // byte for byte the "time:lifetime" text that ShowSplash hashed. A client that alters either
  // value changes the expected answer.
  std::string suffix(ts);
  suffix += ':';
  suffix += cttl;
  char hash[40];
  HashInto(r.GetRealIp(), r.GetUa(), key, suffix, hash);
  static const std::vector<std::string> kNone;
  const auto checks = q.find("failedChecks");
  CheckOutcome out =
      Validate(std::string_view(hash, 40), url::First(q, "qxidchk"), url::First(q, "id"), ts,
               checks == q.end() ? kNone : checks->second, now);
  if (!out.status) return out;
  // With a default of 3600 the upper bound is 259200 seconds, so 259200 passes and 259201 fails.
  // `wrong_answer` stays false here because the sum itself was right.
  if (auto ttl = base::ParseInt(cttl, 10, 64);
      ttl && (*ttl < 0 || *ttl > std::max(default_ttl, kLongestOfferedTtl))) {
    out.status = Fail(ValidationErr(fmt::format("cookie lifetime {} is not offered", cttl)));
  }
  return out;
}

// The key under which a client's wrong answers are counted: its address, an IPv6 client's /64
// (one subscriber's network), or a hash of a text that is no address.
std::string GuesserKey(std::string_view ip) {
  if (const auto a = ipaddr::ParseIp(ip)) {
    const auto* b = reinterpret_cast<const char*>(a->bytes.data());
    // An IPv4 address sits in the last 4 of the 16 bytes, while the first 8 bytes of an IPv6
    // address are its /64. The leading character keeps the three kinds of key from colliding.
    return a->Is4() ? "4" + std::string(b + 12, 4) : "6" + std::string(b, 8);
  }
  // Hashing keeps the key at 9 bytes however long the text is.
  const uint64_t h = base::HashBytes(ip);
  return "t" + std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

}  // namespace

bool IsKnownPort(int32_t port) { return PublicPort(port).has_value(); }

std::optional<int32_t> PublicPort(int32_t port) {
  for (const auto& [listen, pub] : kKnownPorts) {
    if (listen == port) return pub;
  }
  return std::nullopt;
}

std::string_view BotMarker() { return VIGIL_BOT_MARKER; }

std::string CreateHash(std::string_view ip, std::string_view ua, std::string_view key,
                       std::string_view suffix) {
  std::string out(40, '\0');
  HashInto(ip, ua, key, suffix, out.data());
  return out;
}

// The name test needs a letter, so IPv4 addresses fail it and get this second test. IPv6 addresses
// pass neither.
bool ValidCookieDomain(std::string_view host) {
  if (IsCookieDomainName(host)) return true;
  const auto ip = ipaddr::ParseIpText(host, false);
  return ip && ip->v4;
}

// Builds the value as 40 hex characters, a dot, the expiry in Unix seconds, a dot, and 1 or 0 for
// trusted. CheckCookie relies on this exact layout.
std::string CookieText(std::string_view ip, std::string_view ua, std::string_view key,
                       std::string_view host, int64_t ttl, bool trusted, bool use_cookie_domain,
                       int64_t now_unix) {
  int64_t at = 0;
  // The sum saturates instead of wrapping, so a huge lifetime cannot turn into an expiry in the
  // past.
  if (__builtin_add_overflow(now_unix, ttl, &at)) {
    at = ttl > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  const std::string expiry = std::to_string(at);
  std::string out;
  out.reserve(128 + host.size());
  out += "qxsplashchk=";
  // Makes room for the hash so that HashInto can write it in place, without a temporary string.
  out.resize(out.size() + 40);
  // The expiry is hashed as the same text that is appended below, so changing it in the cookie
  // breaks the hash.
  HashInto(ip, ua, key, expiry, out.data() + out.size() - 40);
  out += '.';
  out += expiry;
  out += trusted ? ".1" : ".0";
  out += "; Path=/";
  if (use_cookie_domain && ValidCookieDomain(host)) {
    if (host.starts_with('.')) host.remove_prefix(1);
    out += "; Domain=";
    out += host;
  }
  // A positive lifetime sets Max-Age and a negative one makes the browser drop the cookie at once.
  // Zero writes no Max-Age, which leaves a session cookie.
  if (ttl > 0) {
    out += "; Max-Age=";
    out += std::to_string(ttl);
  } else if (ttl < 0) {
    out += "; Max-Age=0";
  }
  out += "; HttpOnly; SameSite=Lax";
  return out;
}

// Copies the non-empty segments and joins them with single slashes: "//a//b/" becomes "/a/b", "/"
// stays "/" and an empty path stays empty.
std::string NormalizePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  if (path.starts_with('/')) out += '/';
  bool first = true;
  size_t pos = 0;
  while (pos <= path.size()) {
    // Without a further slash the segment runs to the end; `pos` then becomes size + 1 and ends
    // the loop.
    const size_t slash = std::min(path.find('/', pos), path.size());
    if (slash > pos) {
      if (!first) out += '/';
      out.append(path.substr(pos, slash - pos));
      first = false;
    }
    pos = slash + 1;
  }
  return out;
}

std::string MakeRandomString(size_t length, bool start_with_letter) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(length, 'a');
  auto& rng = Rng();
  for (size_t i = 0; i < length; ++i) {
    // The letters are the first 26 entries of kChars, so limiting the range to 26 excludes the
    // digits.
    const size_t n = (i == 0 && start_with_letter) ? 26 : kChars.size();
    out[i] = kChars[std::uniform_int_distribution<size_t>(0, n - 1)(rng)];
  }
  return out;
}

std::string RandomQueryParam() {
  return "__kv-" + MakeRandomString(8, true) + "=" + std::to_string(Rng()());
}

// Works on the raw query so that the kept pieces retain their order and exact encoding.
// "a=1&__kv-abcd1234=77&b=2" becomes "a=1&b=2" followed by one new random parameter. Text that
// does not parse as a URL is returned unchanged.
std::string AppendToQuery(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return std::string(text);
  std::string q;
  std::string_view raw = u->raw_query;
  bool first = true;
  // The flag, not the emptiness of `q`, decides on the separator, so empty pieces between two "&"
  // survive.
  auto add = [&](std::string_view piece) {
    if (!first) q += '&';
    q.append(piece);
    first = false;
  };
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    if (!IsRandomParam(piece)) add(piece);
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
    if (raw.empty()) add("");  // a trailing "&" leaves an empty piece
  }
  add(RandomQueryParam());
  u->raw_query = std::move(q);
  return u->String();
}

std::string ReturnTarget(const wraps::WrappedRequest& r) {
  auto u = url::Parse(r.GetUrl());
  if (!u) return "/";
  return Bound(RawTarget(r, *u));
}

Status ValidateChallenge(std::string_view hash, std::string_view answer, std::string_view id,
                         std::string_view ts, const std::vector<std::string>& failed_checks,
                         int64_t now_unix) {
  // Callers get the status alone; whether the answer itself was wrong matters only to the guess
  // counter in Process.
  return Validate(hash, answer, id, ts, failed_checks, now_unix).status;
}

// --- the component ---------------------------------------------------------------------------

struct Splash::State {
  Settings settings;
  // Drawn anew by each Init, even one that fails, and inserted into the page by ShowSplash.
  std::array<std::string, 3> ids;
  std::string tpl;
  // Derived from `tpl` and valid only together with it, since Render takes both; replace them as a
  // pair.
  CompiledTemplate compiled;
};

// Wrong answers per client within a window, in a table of bounded size. Only check requests
// reach it. Not in the unnamed namespace: Splash::Impl holds one, and a unity batch that includes
// this file would warn of the member's narrower linkage.
class GuessBound {
 public:
  explicit GuessBound(GuessLimits limits) : limits_(limits) {}

  // Whether a check of this client may be evaluated now.
  bool Allowed(const std::string& key, int64_t now) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) return true;
    // Expired entries are removed only when their client returns or when space is needed. The list
    // node goes first because its iterator is stored in the map entry.
    if (Expired(it->second, now)) {
      order_.erase(it->second.order);
      clients_.erase(it);
      return true;
    }
    // With a limit of 10, the tenth wrong answer is still evaluated and the next check is refused
    // until the window ends.
    return it->second.wrong < limits_.max_wrong_answers;
  }

  void RecordWrong(const std::string& key, int64_t now) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) {
      // Makes room by forgetting the clients whose last wrong answer is oldest. A configured
      // maximum of 0 acts as 1, so the new client always fits.
      while (!order_.empty() && clients_.size() >= std::max<size_t>(limits_.max_clients, 1)) {
        // The map entry must go first, because its key is read from the list node that the next
        // line destroys.
        clients_.erase(order_.back());
        order_.pop_back();
      }
      // The list node has to exist before the map entry that stores its iterator.
      order_.push_front(key);
      it = clients_.emplace(key, Entry{0, now, order_.begin()}).first;
    } else {
      // Splicing moves the node to the front without invalidating the stored iterator. That also
      // makes order_.begin() this client's node in the reset below.
      order_.splice(order_.begin(), order_, it->second.order);
      if (Expired(it->second, now)) it->second = Entry{0, now, order_.begin()};
    }
    ++it->second.wrong;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  struct Entry {
    int wrong;
    int64_t since;  // start of the client's window
    std::list<std::string>::iterator order;
  };
  bool Expired(const Entry& e, int64_t now) const {
    // The window runs from the first wrong answer and later ones do not extend it: with 600
    // seconds, an entry begun at 1000 expires at 1600.
    return now - e.since >= limits_.window.count();
  }

  const GuessLimits limits_;
  mutable std::mutex mu_;
  // Holds the same keys as `order_`, one entry per list node. Both change together under `mu_`.
  std::unordered_map<std::string, Entry, base::SeededHash, std::equal_to<>> clients_;
  std::list<std::string> order_;  // most recent wrong answer first
};

struct Splash::Impl {
  explicit Impl(GuessLimits limits) : guesses(limits) {}
  std::mutex init_mu;  // one Init at a time
  // Starts as an empty record, so Snapshot never yields null, even before the first Init.
  std::atomic<std::shared_ptr<const State>> state{std::make_shared<const State>()};
  GuessBound guesses;
};

// Fills every empty hook with its default, so later calls need no test for emptiness.
Splash::Splash(Hooks hooks, GuessLimits limits)
    : hooks_(std::move(hooks)), impl_(std::make_unique<Impl>(limits)) {
  if (!hooks_.now_unix) hooks_.now_unix = SystemNow;
  if (!hooks_.notify_agent) hooks_.notify_agent = NotifyAgent;
  if (!hooks_.add_captcha_event) hooks_.add_captcha_event = cnotifier::AddCaptchaEvent;
}

// Defined here, where Impl is complete; the unique_ptr to it could not be destroyed from the
// header alone.
Splash::~Splash() = default;

// The returned pointer keeps the record alive while Init replaces it. Take one snapshot and read
// all related settings from it, so that values of two configurations do not mix.
std::shared_ptr<const Splash::State> Splash::Snapshot() const { return impl_->state.load(); }
int64_t Splash::Now() const { return hooks_.now_unix(); }

std::string Splash::Template() const { return Snapshot()->tpl; }
std::vector<std::string> Splash::Identifiers() const {
  const auto s = Snapshot();
  return {s->ids.begin(), s->ids.end()};
}
size_t Splash::RememberedGuessers() const { return impl_->guesses.Size(); }

// Assembles the new record aside and publishes it with a single store, so readers see either the
// old or the complete new one. The page is index.html with the style, spinner and script files put
// in place of their markers.
Status Splash::Init(const Settings& settings) {
  std::lock_guard lock(impl_->init_mu);
  auto next = std::make_shared<State>();
  next->settings = settings;
  for (auto& id : next->ids) id = MakeRandomString(12, true);
  // Cannot go stale before the store, because the lock keeps other Inits out.
  const auto previous = impl_->state.load();

  // On failure the new settings and identifiers stay in force with the previous template.
  auto fail = [&](Error e) -> Status {
    // This moves `next` away, so each use of `fail` must return at once. If the very first Init
    // fails, the previous template is the empty one.
    next->tpl = previous->tpl;
    next->compiled = CompileTemplate(next->tpl);
    impl_->state.store(std::move(next));
    return Fail(std::move(e));
  };
  const std::string dir = settings.static_assets_path + "/src/";
  auto index = base::ReadFile(dir + "index.html");
  if (!index) return fail(InitErr("failed to load index template", index.error()));
  auto style = base::ReadFile(dir + "style.css");
  if (!style) return fail(InitErr("failed to load style template", style.error()));
  auto script = base::ReadFile(dir + "script.js");
  if (!script) return fail(InitErr("failed to load script template", script.error()));

  // `rest` shrinks past each marker found. Inserted file contents go straight to `out` and are
  // never searched, so a marker text inside style.css is left alone.
  std::string_view rest = *index;
  std::string out;
  out.reserve(index->size() + style->size() + script->size() + 4096);
  const size_t style_at = rest.find(kStyleMarker);
  if (style_at == std::string_view::npos) {
    return fail(InitErr("index page preparation error: no style include"));
  }
  out.append(rest.substr(0, style_at)).append(*style);
  rest.remove_prefix(style_at + kStyleMarker.size());
  const size_t spinner_at = rest.find(kSpinnerMarker);
  if (spinner_at == std::string_view::npos) {
    return fail(InitErr("index page preparation error: no spinner include"));
  }
  std::string spinner;
  // Disabling the logo skips reading the file and inserts nothing, but the marker itself must
  // still be present in the page.
  if (!settings.disable_logo) {
    auto s = base::ReadFile(dir + "spinner.html");
    if (!s) return fail(InitErr("failed to load spinner template", s.error()));
    spinner = std::move(*s);
  }
  out.append(rest.substr(0, spinner_at)).append(spinner);
  rest.remove_prefix(spinner_at + kSpinnerMarker.size());
  const size_t script_at = rest.find(kScriptMarker);
  if (script_at == std::string_view::npos) {
    return fail(InitErr("index page preparation error: no script include"));
  }
  out.append(rest.substr(0, script_at)).append(*script);
  out.append(rest.substr(script_at + kScriptMarker.size()));

  next->tpl = std::move(out);
  next->compiled = CompileTemplate(next->tpl);
  impl_->state.store(std::move(next));
  return {};
}

// Checks the shape and expiry first and hashes only what passes, using the current keys. A cookie
// signed with a replaced key is therefore no longer recognised.
CookieKind Splash::CheckCookie(const wraps::WrappedRequest& r) {
  std::string_view v = r.GetUid();
  const size_t d1 = v.find('.');
  // A first dot at index 40 proves that exactly 40 characters precede it, which the loops below
  // rely on.
  if (d1 != 40) return CookieKind::kNone;
  const size_t d2 = v.find('.', d1 + 1);
  if (d2 == std::string_view::npos || v.find('.', d2 + 1) != std::string_view::npos) {
    return CookieKind::kNone;
  }
  const std::string_view kind = v.substr(d2 + 1);
  if (kind != "1" && kind != "0") return CookieKind::kNone;
  const std::string_view expiry = v.substr(d1 + 1, d2 - d1 - 1);
  auto e = base::ParseInt(expiry, 10, 64);
  // A cookie is still valid in the very second of its expiry.
  if (!e || *e < Now()) return CookieKind::kNone;
  char given[40];
  for (size_t i = 0; i < 40; ++i) {
    const char c = v[i];
    // HashInto writes lower-case hex, so upper-case digits are folded before comparing.
    given[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto s = Snapshot();
  char want[40];
  const bool trusted = kind == "1";
  // The kind selects the key, so turning ".0" into ".1" makes the hash fail as long as the two
  // keys differ.
  HashInto(r.GetRealIp(), r.GetUa(), trusted ? s->settings.trusted_key : s->settings.untrusted_key,
           expiry, want);
  // Compares in constant time, so the duration does not reveal how many leading characters
  // matched.
  if (CRYPTO_memcmp(given, want, 40) != 0) return CookieKind::kNone;
  return trusted ? CookieKind::kTrusted : CookieKind::kUntrusted;
}

bool Splash::IsCheckRequest(const wraps::WrappedRequest& r) {
  const auto s = Snapshot();
  // A view into the snapshot; `s` must outlive it.
  const std::string_view path = s->settings.check_path;
  // Before the first Init there is no check path, and nothing is a check request.
  if (path.empty() || r.GetUrl().find(path) == std::string_view::npos) return false;
  auto u = url::Parse(r.GetUrl());
  // Only the request's path is normalised. The configured path must already be in that form: with
  // a trailing slash, as in "/x/", it would never match.
  return u && NormalizePath(u->path) == path;
}

// Yields the path and query of the page the client wants to return to, without scheme and host.
// Every failure gives an empty string.
std::string Splash::CheckRequestTarget(const wraps::WrappedRequest& r) {
  if (!IsCheckRequest(r)) return {};
  auto u = url::Parse(r.GetUrl());
  if (!u) return {};
  auto decoded = url::QueryUnescape(url::First(url::ParseQuery(u->raw_query), "pdata"));
  if (!decoded || decoded->empty()) return {};
  auto target = url::Parse(*decoded);
  if (!target) return {};
  return target->RequestURI();
}

std::string Splash::CreateCookie(const wraps::WrappedRequest& r, bool trusted, int64_t ttl) {
  const auto s = Snapshot();
  // CookieText would take 0 as a session cookie and a negative value as a deletion, so both are
  // replaced first.
  if (ttl <= 0) ttl = s->settings.default_cookie_ttl;
  return CookieText(r.GetRealIp(), r.GetUa(),
                    trusted ? s->settings.trusted_key : s->settings.untrusted_key, r.GetHost(), ttl,
                    trusted, s->settings.use_cookie_domain, Now());
}

Response Splash::ShowSplash(const wraps::WrappedRequest& r, int64_t ttl) {
  Response resp;
  const std::string_view accept = r.GetHeaderValue("accept");
  // Any mention of JSON in any letter case counts, since a script that expects data could not run
  // the page.
  if (base::AsciiLower(accept).find("json") != std::string::npos) {
    resp.headers = {{"Content-Type", "application/json"},
                    {"Cache-Control", std::string(kCacheControl)},
                    {"cf-edge-cache", "no-cache"}};
    resp.status_code = 403;
    resp.action = Action::SPLASH;
    resp.data = kJsonRefusal;
    logging::LogRequest(r, "splash screen is shown");
    return resp;
  }
  if (!accept.empty() && !accept.starts_with("text/") && accept != "*/*") {
    resp.action = Action::UNSUPPORTED_TYPE;
    logging::LogRequest(r, "415 returned due to unsupported Accept header value");
    return resp;
  }

  // These two texts go into both the hash and the page. CheckChallenge rebuilds the same suffix
  // from "ts" and "cttl", so their format must not change on one side only.
  const std::string t = std::to_string(Now());
  const std::string c = std::to_string(ttl);
  const auto s = Snapshot();
  char hash[40];
  std::string suffix = t + ":" + c;
  HashInto(r.GetRealIp(), r.GetUa(), s->settings.trusted_key, suffix, hash);
  auto code = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(hash[i])); };
  // These are the two addends that Expected computes. Keep the indices and factors identical in
  // both places, or correct answers will be refused.
  const std::string west = GenToken(code(0) * 65536 + code(1) * 256 + code(2));
  const std::string east = GenToken(code(17) * 65536 + code(18) * 256 + code(19));
  const LocaleFragment& lang = Lang(GetLang(r.GetHeaderValue("accept_language")));
  const std::string payload = url::QueryEscape(ReturnTarget(r));
  // Values are matched to the template's slots by position, so their order is fixed. They are
  // views, and the strings behind them must live until Render returns.
  const std::array<std::string_view, kSlotCount> values = {
      lang.title, lang.message, west,    east,      s->ids[0], "qxidchk", s->settings.check_path,
      "pdata",    s->ids[2],    payload, s->ids[0], s->ids[1], t,         "failedChecks",
      c,
  };
  resp.headers = {{"Content-Type", "text/html"},
                  {"Cache-Control", std::string(kCacheControl)},
                  {"cf-edge-cache", "no-cache"}};
  resp.action = Action::SPLASH;
  resp.data = Render(s->tpl, s->compiled, values);
  logging::LogRequest(r, "splash screen is shown");
  return resp;
}

// Handles two kinds of request. On an ordinary path it shows the page or, with a clearing cookie,
// returns an empty response. On the check path it evaluates the answer, whatever `cookie_clears`
// says.
ProcessResult Splash::Process(const wraps::WrappedRequest& r, bool as_captcha, int64_t ttl,
                              bool cookie_clears) {
  ProcessResult out;
  auto u = url::Parse(r.GetUrl());
  if (!u) {
    logging::LogRequest(r, "splash screen is failed: failed URL parsing {}", u.error());
    // A URL the daemon cannot read must not let a listed client past the challenge: only a
    // valid cookie passes.
    if (cookie_clears) return out;
    out.response.action = Action::NOTFOUND;
    out.error = ValidationErr("failed URL parsing: " + u.error().text());
    return out;
  }
  const auto s = Snapshot();
  if (s->settings.check_path.empty() || NormalizePath(u->path) != s->settings.check_path) {
    if (cookie_clears) {
      logging::LogRequest(r, "splash screen was not shown because the cookie exists");
      return out;
    }
    out.response = ShowSplash(r, ttl);
    return out;
  }

  const url::Values q = url::ParseQuery(u->raw_query);
  auto target = url::QueryUnescape(url::First(q, "pdata"));
  if (!target) {
    out.response.action = Action::NOTFOUND;
    logging::LogRequest(r, "splash screen is not passed: {}", target.error());
    out.error = Error::Wrap("redirect URI retrieval error", target.error());
  } else {
    // One reading of the clock serves both the guess window and the age check.
    const int64_t now = Now();
    const std::string guesser = GuesserKey(r.GetRealIp());
    CheckOutcome valid;
    // A client over its limit is refused before its answer is looked at. That refusal is not
    // recorded as another wrong answer, so the client regains its tries when the window ends.
    if (!impl_->guesses.Allowed(guesser, now)) {
      valid.status = Fail(ValidationErr("too many wrong answers"));
    } else {
      valid = CheckChallenge(r, q, s->settings.trusted_key, s->settings.default_cookie_ttl, now);
      if (valid.wrong_answer) impl_->guesses.RecordWrong(guesser, now);
    }
    // A correct answer without a return target also fails, but then `error` stays empty.
    if (!valid.status || target->empty()) {
      logging::LogRequest(r, "splash screen is failed: the challenge was not passed");
      out.response.action = Action::NOTFOUND;
      if (!valid.status) out.error = valid.status.error();
    } else {
      out.response.action = Action::SPLASH_PASS;
      logging::LogRequest(r, "splash screen is passed");
      out.response.data = s->settings.append_random_query ? AppendToQuery(*target) : *target;
      // The lifetime from the query can be used here because the hash covered it and
      // CheckChallenge bounded it.
      out.response.splash_cookie = CreateCookie(r, true, TtlParam(q));
    }
  }
  // Only check requests get this far, so showing the page is never reported as an outcome.
  if (as_captcha) {
    const bool passed = out.response.action == Action::SPLASH_PASS;
    const std::string ip(r.GetRealIp());
    hooks_.notify_agent(ip, s->settings.agent_sock_path,
                        passed ? Outcome::kPassed : Outcome::kFailed);
    hooks_.add_captcha_event(ip, passed ? "PASSED" : "FAILED");
  }
  return out;
}

Status Splash::SkipCheck(const wraps::WrappedRequest& r, Response& out) {
  const auto s = Snapshot();
  auto u = url::Parse(r.GetUrl());
  if (!u) return Fail(u.error());
  const url::Values q = url::ParseQuery(u->raw_query);
  // The lifetime the page asked for holds only when its answer verifies.
  const int64_t ttl =
      CheckChallenge(r, q, s->settings.trusted_key, s->settings.default_cookie_ttl, Now()).status
          ? TtlParam(q)
          : 0;
  // The check path is no page to return to, so the client goes to the site root instead.
  if (!s->settings.check_path.empty() && NormalizePath(u->path) == s->settings.check_path) {
    u->path = "/";
    u->raw_path.clear();
  }
  // The old query, which holds the challenge parameters, is dropped; at most a new random
  // parameter follows.
  std::string query = s->settings.append_random_query ? RandomQueryParam() : std::string();
  out.action = Action::SPLASH_PASS;
  out.data = u->scheme + "://" + u->Hostname() + u->EscapedPath();
  if (!query.empty()) out.data += "?" + query;
  out.splash_cookie = CreateCookie(r, false, ttl);
  return {};
}

// The pointer is allocated once and deliberately never freed, so the component stays usable while
// other static objects are destroyed at exit.
std::shared_ptr<Component> Default() {
  static auto* c = new std::shared_ptr<Component>(std::make_shared<Splash>());
  return *c;
}

}  // namespace vigil::splash
