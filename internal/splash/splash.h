#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msgmodsec/message.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"

// The challenge component: the bot-check page, its cookie and the validation of check requests,
// plus the table of known web-server ports and the counter of outcome reports in flight.
namespace vigil::splash {

// Whether `port` is a listening port of the web server that the daemon knows (80, 443, 8086 and
// the fronting proxy's back-end ports).
bool IsKnownPort(int32_t port);
// The public port a known listening port stands for.
std::optional<int32_t> PublicPort(int32_t port);

// What Process answers: a complete Response (empty id and ip), and a failure. A failure that
// carries ErrorKind::kValidation is a client that failed the challenge; the answer still holds.
struct ProcessResult {
  msgmodsec::Response response;
  std::optional<Error> error;
};

// The valid challenge cookie a request carries. A trusted cookie is earned only by solving the
// challenge; an untrusted one is handed out without a challenge (to clients the verdict lets
// through, and on whitelisted domains), so it never clears a challenge that a gate asks for.
enum class CookieKind : uint8_t { kNone, kUntrusted, kTrusted };

// What the component says of one request, found once per request and handed to those who need
// it.
struct Facts {
  CookieKind cookie = CookieKind::kNone;
  bool check_request = false;
};

// The settings of one configuration pass.
struct Settings {
  std::string check_path;
  std::string trusted_key;
  std::string untrusted_key;
  std::string agent_sock_path;  // the security agent's event socket
  bool append_random_query = false;
  std::string static_assets_path;  // templates live in its "src" directory
  bool use_cookie_domain = false;
  int64_t default_cookie_ttl = 0;  // seconds
  bool disable_logo = false;
};

// The component as the request pipeline and the verdict service use it.
class Component {
 public:
  virtual ~Component() = default;
  // Stores the settings of a pass and assembles the page template from the templates under
  // <static_assets_path>/src. A failure carries ErrorKind::kInit, its text the message alone and
  // the file error as its cause; the settings are replaced anyway and the previous template
  // stays.
  virtual Status Init(const Settings& settings) = 0;
  virtual CookieKind CheckCookie(const wraps::WrappedRequest& request) = 0;
  virtual bool IsCheckRequest(const wraps::WrappedRequest& request) = 0;
  virtual std::string CheckRequestTarget(const wraps::WrappedRequest& request) = 0;
  // Runs the challenge for one request. `cookie_clears`: the request carries a cookie that
  // clears this challenge, so it passes without the page.
  virtual ProcessResult Process(const wraps::WrappedRequest& request, bool as_captcha,
                                int64_t cookie_ttl_seconds, bool cookie_clears) = 0;
  // Answers the check request of a client that needs no challenge: SPLASH_PASS back to the site
  // with an untrusted cookie. Fails, leaving `out` empty, when the URL does not parse.
  virtual Status SkipCheck(const wraps::WrappedRequest& request, msgmodsec::Response& out) = 0;
};

// Outcome of a captcha check, as the security agent and the messaging service name it.
enum class Outcome { kPassed, kFailed };

// The 32-hex marker that the page's script sends as "id" when its browser checks found
// automation; compiled from the page's own script.
std::string_view BotMarker();

// How many wrong answers a client may send before its checks are refused unseen. Guessing an
// answer succeeds about once in ten thousand tries, so a few tries per window make guessing far
// dearer than solving. Clients are told apart by address (an IPv6 client by its /64).
struct GuessLimits {
  int max_wrong_answers = 10;
  std::chrono::seconds window{600};
  // Clients remembered at once; beyond it the one whose last wrong answer is oldest is forgotten,
  // so a flood from many addresses cannot grow the table.
  size_t max_clients = 65536;
};

// The longest cookie lifetime any setting offers a page: attack-mode rules allow up to three
// days, rate-limit windows up to twelve hours; the default lifetime is a setting of its own.
inline constexpr int64_t kLongestOfferedTtl = 3 * 24 * 3600;
// How far in the future a check's time stamp may lie (clocks of servers sharing the keys).
inline constexpr int64_t kMaxClockSkew = 5;

// The real component. Settings, page template and element identifiers form one immutable record
// that Init replaces, so request threads never wait for an Init's file reads.
class Splash final : public Component {
 public:
  struct Hooks {
    std::function<int64_t()> now_unix;  // the clock; system time when empty
    // The outcome report to the security agent; a reporting thread when empty.
    std::function<void(const std::string& ip, const std::string& socket_path, Outcome)>
        notify_agent;
    // The captcha notifier's queue; cnotifier::AddCaptchaEvent when empty.
    std::function<void(const std::string& ip, const std::string& event)> add_captcha_event;
  };

  explicit Splash(Hooks hooks = {}, GuessLimits limits = {});
  ~Splash() override;

  // Also draws new element identifiers for the page.
  Status Init(const Settings& settings) override;

  CookieKind CheckCookie(const wraps::WrappedRequest& request) override;
  bool IsCheckRequest(const wraps::WrappedRequest& request) override;
  std::string CheckRequestTarget(const wraps::WrappedRequest& request) override;
  ProcessResult Process(const wraps::WrappedRequest& request, bool as_captcha,
                        int64_t cookie_ttl_seconds, bool cookie_clears) override;
  Status SkipCheck(const wraps::WrappedRequest& request, msgmodsec::Response& out) override;

  // The Set-Cookie text of a new cookie; a TTL of 0 or less takes the default.
  std::string CreateCookie(const wraps::WrappedRequest& request, bool trusted, int64_t ttl);
  // The page answer (JSON refusal, UNSUPPORTED_TYPE or the page) for a parsed request URL.
  msgmodsec::Response ShowSplash(const wraps::WrappedRequest& request, int64_t cookie_ttl);

  // For tests: the assembled template, the element identifiers, and the number of clients whose
  // wrong answers are remembered.
  std::string Template() const;
  std::vector<std::string> Identifiers() const;
  size_t RememberedGuessers() const;

 private:
  struct State;
  std::shared_ptr<const State> Snapshot() const;
  int64_t Now() const;
  Hooks hooks_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide component.
std::shared_ptr<Component> Default();

// --- the pieces below are exposed for the verdict service and for tests ----------------------

// SHA-1 of ip + user agent + key + suffix as 40 lower-case hex characters.
std::string CreateHash(std::string_view ip, std::string_view ua, std::string_view key,
                       std::string_view suffix);
// The Set-Cookie text of a challenge cookie with its attributes (Path, Domain, Max-Age,
// HttpOnly, SameSite=Lax); `ttl` is used as given, and an expiry beyond the clock's range is the
// latest one it can hold.
std::string CookieText(std::string_view ip, std::string_view ua, std::string_view key,
                       std::string_view host, int64_t ttl, bool trusted, bool use_cookie_domain,
                       int64_t now_unix);
// Whether a host may stand in a cookie's Domain attribute (a host name, or an IPv4 address).
bool ValidCookieDomain(std::string_view host);

// The JavaScript expression that evaluates back to `n`.
std::string GenToken(uint32_t n);
// The page's language: the first Accept-Language item that names a known locale, else "en".
std::string_view GetLang(std::string_view accept_language);
// Fills the 15 placeholders in one pass; values are not scanned again.
std::string ReplaceTpl(std::string_view tpl, const std::vector<std::string>& values);
// Collapses runs of "/" and drops trailing ones; keeps one leading "/".
std::string NormalizePath(std::string_view path);
// A random text of lower-case letters and digits; starting with a letter when asked.
std::string MakeRandomString(size_t length, bool start_with_letter);
// The return target of the page for a request, bounded to 2048 bytes (not yet escaped).
std::string ReturnTarget(const wraps::WrappedRequest& request);
// Replaces earlier random query parameters of the URL with a new one.
std::string AppendToQuery(std::string_view url);
// "__kv-" + 8 random characters + "=" + a random number.
std::string RandomQueryParam();

// Validation of a check request's answer; the error carries ErrorKind::kValidation. A time stamp
// more than kMaxClockSkew seconds ahead is refused: every try would otherwise get a fresh puzzle.
Status ValidateChallenge(std::string_view hash, std::string_view answer, std::string_view id,
                         std::string_view ts, const std::vector<std::string>& failed_checks,
                         int64_t now_unix);

}  // namespace vigil::splash

namespace vigil::splash {

// Challenge outcomes for the security agent's event socket: one bounded queue and one sender
// thread, which the first report starts. Under a flood of captcha checks the queue stays bounded:
// a report that finds it full is dropped, counted and noted in a sampled WARNING line.
class OutcomeReporter {
 public:
  using SendFn = std::function<void(const std::string& ip, const std::string& socket_path,
                                    Outcome outcome, std::chrono::milliseconds connect_timeout)>;
  struct Options {
    size_t capacity = 1024;
    // How long Stop goes on sending what is queued; the rest is dropped.
    std::chrono::milliseconds drain_limit{5000};
    SendFn send;  // SendToAgent when empty
  };

  OutcomeReporter();
  explicit OutcomeReporter(Options options);
  ~OutcomeReporter();
  OutcomeReporter(const OutcomeReporter&) = delete;
  OutcomeReporter& operator=(const OutcomeReporter&) = delete;

  // Queues one report and returns at once.
  void Report(const std::string& ip, const std::string& socket_path, Outcome outcome);
  // Sends what is queued (within the drain limit), then stops and joins the sender. A later
  // report starts a new one.
  void Stop();
  // Reports dropped so far, for a full queue or a stop that ran out of time.
  uint64_t Dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide reporter; the request server's stop drains it.
OutcomeReporter& Reporter();

// Queues one outcome report on the process-wide reporter.
void NotifyAgent(const std::string& ip, const std::string& socket_path, Outcome outcome);
// One attempt to deliver one outcome frame; every failure is silent.
void SendToAgent(const std::string& ip, const std::string& socket_path, Outcome outcome,
                 std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));

}  // namespace vigil::splash
