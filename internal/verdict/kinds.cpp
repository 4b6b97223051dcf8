/*
 * Turns a verdict kind into a response: an action, sometimes a cookie or a challenge, and a word
 * for the access log. Init must succeed before Set is used, because it prepares the challenge
 * component and stores the cookie settings. Set answers the fixed kinds itself and passes captcha
 * and splash to Challenge unless the request is in legacy mode. Log words go through one
 * process-wide function that Init installs, so that function can outlive the VerdictSet that
 * installed it.
 */
#include "internal/verdict/kinds.h"

#include <mutex>

#include "internal/cnotifier/cnotifier.h"
#include "internal/logging/logging.h"
#include "internal/ual/ual.h"
#include "internal/verdict/cookie.h"

namespace vigil::verdict {

namespace {

using msgmodsec::Action;
using msgmodsec::Response;

// The installed function; the lock only guards the copy of the reference.
struct InstalledLog {
  std::mutex mu;
  std::shared_ptr<const LogFunction> fn;
};
InstalledLog& LogFn() {
  static auto* fn = new InstalledLog();  // process-wide, never destroyed
  return *fn;
}

splash::Settings SplashSettings(const Config& c) {
  splash::Settings s;
  s.check_path = c.SplashCheckPath;
  s.trusted_key = c.SplashTrustedKey;
  s.untrusted_key = c.SplashUntrustedKey;
  s.agent_sock_path = c.KelvarSockPath;
  s.append_random_query = c.AppendRandomQuery;
  s.static_assets_path = c.StaticAssetsPath;
  s.use_cookie_domain = c.UseCookieDomain;
  s.default_cookie_ttl = c.SplashCookieTTL;
  s.disable_logo = c.DisableSplashScreenLogo;
  return s;
}

}  // namespace

// After the swap next holds the previous function. It was declared before the guard, so it is
// destroyed after the unlock, and whatever the old function owned is released outside the lock.
void InstallLogFunction(LogFunction fn) {
  auto next = std::make_shared<const LogFunction>(std::move(fn));
  auto& l = LogFn();
  std::lock_guard lk(l.mu);
  l.fn.swap(next);
}

// Copies the reference and calls outside the lock, so a slow log call does not block others and a
// replaced function lives until its running calls end. Before any install the word is dropped.
void CallLogFunction(std::string_view ip, std::string_view word) {
  std::shared_ptr<const LogFunction> fn;
  {
    auto& l = LogFn();
    std::lock_guard lk(l.mu);
    fn = l.fn;
  }
  if (fn && *fn) (*fn)(ip, word);
}

// Hooks left empty get the real component, event sink and clock, so the other methods call them
// without checking.
VerdictSet::VerdictSet(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.challenge) hooks_.challenge = splash::Default();
  if (!hooks_.add_captcha_event) hooks_.add_captcha_event = cnotifier::AddCaptchaEvent;
  if (!hooks_.now) hooks_.now = [] { return std::chrono::system_clock::now(); };
}

VerdictSet::~VerdictSet() { StopUalCa(); }

Status VerdictSet::Init(const Config& config) {
  // The gray-list (captcha) and splash-list setters both initialise the process-wide component.
  const splash::Settings settings = SplashSettings(config);
  for (int i = 0; i < 2; ++i) {
    splash_enabled_ = config.SplashScreenEnabled;
    // A failure here leaves the cookie settings and the installed log function as they were.
    if (auto st = hooks_.challenge->Init(settings); !st) return st;
  }
  untrusted_key_ = config.SplashUntrustedKey;
  cookie_ttl_ = config.SplashCookieTTL;
  use_cookie_domain_ = config.UseCookieDomain;

  // A function is installed in this case too, so one left by an earlier Init does not stay in use.
  if (!config.UalEnabled) {
    InstallLogFunction([](std::string_view ip, std::string_view word) {
      logging::LogDebug("disabled unified access logger message to be sent. ip: {}, verdict: {}",
                        ip, word);
    });
    return {};
  }
  if (hooks_.make_sender) {
    ual_ca_ = hooks_.make_sender(config);
  } else {
    conn_agent::Options o;
    o.queue_size = 1000;
    o.remote_addr = config.UalSockPath;
    o.log.enabled = [](conn_agent::LogLevel l) {
      return logging::Enabled(static_cast<logging::Level>(l));
    };
    o.log.write = [](conn_agent::LogLevel l, std::string_view format, std::string_view text) {
      logging::LogFormatted(static_cast<logging::Level>(l), format, text);
    };
    ual_ca_ = std::shared_ptr<conn_agent::ConnAgentHandler>(conn_agent::NewConnAgent(o));
  }
  ual_ca_->Run();
  auto logger = ual::Ual::New("ualog", ual_ca_.get());
  // The handler is already running by now, so it is stopped before being dropped; the reset also
  // keeps the destructor from stopping it again. The log function installed before stays in place.
  if (!logger) {
    ual_ca_->Stop();
    ual_ca_.reset();
    logging::LogError("failed to initialize unified access logger: {}", logger.error());
    return Fail(logger.error());
  }
  std::shared_ptr<ual::Ual> u = std::move(*logger);
  auto sender = ual_ca_;  // keeps the writer alive as long as the function is installed
  // A full queue costs the message but never the request: each outcome is only logged.
  InstallLogFunction([u, sender](std::string_view ip, std::string_view word) {
    auto st = u->Log(ip, word);
    if (st) {
      logging::LogDebug("unified access logger message queued. ip: {}, verdict: {}", ip, word);
    } else if (conn_agent::IsQueueFull(st.error())) {
      logging::LogWarning("unified access logger message dropped (queue full). ip: {}, verdict: {}",
                          ip, word);
    } else {
      logging::LogWarning("failed to write to unified access logger: {}", st.error());
    }
  });
  return {};
}

// Leaves ual_ca_ set, as the installed log function shares the handler. A call made before
// destruction is therefore followed by a second Stop from the destructor.
void VerdictSet::StopUalCa() {
  if (ual_ca_) ual_ca_->Stop();
}

// Legacy mode reports the specific action, while the other mode folds the passing kinds into
// ALLOW: a static whitelist hit is WHITE_STATIC in the first and ALLOW in the second. The three
// deny kinds and the remote proxy are the same in both.
Response VerdictSet::Set(Kind kind, const wraps::WrappedRequest& r,
                         const splash::Facts& facts) const {
  Response resp;
  resp.ip = std::string(r.GetIp());
  const bool legacy = r.IsLegacyMode();
  auto log = [&](std::string_view word) { CallLogFunction(r.GetRealIp(), word); };
  switch (kind) {
    case Kind::kRemoteProxy:
      resp.action = Action::REMOTE_PROXY;
      return resp;
    case Kind::kWhite:
      resp.action = legacy ? Action::WHITE : Action::ALLOW;
      log("whitelisted");
      return resp;
    case Kind::kWhiteStatic:
      resp.action = legacy ? Action::WHITE_STATIC : Action::ALLOW;
      log("whitelisted");
      return resp;
    case Kind::kIgnored:
      resp.action = legacy ? Action::NOTFOUND : Action::ALLOW;
      return resp;
    case Kind::kNotFound:
      resp.action = legacy ? Action::NOTFOUND : Action::ALLOW;
      // SkipCheck fills the reply for this case, so resp is not used; a failure is only logged.
      if (!legacy && facts.check_request) {
        Response skip;
        if (auto st = hooks_.challenge->SkipCheck(r, skip); !st) {
          logging::LogWarning("failed to skip check: {}", st.error());
        }
        return skip;
      }
      return resp;
    case Kind::kWlDomain:
      resp.action = legacy ? Action::NOTFOUND : Action::ALLOW;
      if (!legacy) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(hooks_.now().time_since_epoch())
                .count();
        // The cookie is bound to the real IP, not to the address placed in resp.ip.
        resp.splash_cookie = UntrustedCookie(r.GetRealIp(), r.GetUa(), untrusted_key_, r.GetHost(),
                                             cookie_ttl_, use_cookie_domain_, now);
      }
      return resp;
    case Kind::kBlackLocal:
      resp.action = Action::DENY_LOCAL;
      log("blacklisted");
      return resp;
    case Kind::kCountryBlack:
      resp.action = Action::COUNTRY_BLACK_DENY;
      log("blacklisted_country");
      return resp;
    case Kind::kBlack:
      resp.action = Action::BLACK_DENY;
      log("blacklisted");
      return resp;
    // A failed lookup lets the request through, in legacy mode too, and writes no access-log word.
    case Kind::kErr:
      resp.action = Action::ALLOW;
      return resp;
    case Kind::kSplash:
    case Kind::kCaptcha: {
      const bool captcha = kind == Kind::kCaptcha;
      if (legacy) {
        resp.action = captcha ? Action::GRAYLIST : Action::SPLASH;
        log(captcha ? "graylisted_captcha" : "splashscreen");
        return resp;
      }
      return Challenge(captcha, r, facts, std::move(resp));
    }
  }
  // Reached by a kind without a case above; the response then carries the IP and the default
  // action.
  return resp;
}

// Lets the challenge component answer, then adjusts the result for captchas and logs it. With
// splash disabled a splash request is allowed at once, while a captcha is still processed.
Response VerdictSet::Challenge(bool captcha, const wraps::WrappedRequest& r,
                               const splash::Facts& facts, Response resp) const {
  if (!captcha && !splash_enabled_) {
    resp.action = Action::ALLOW;
    return resp;
  }
  // Any valid cookie clears the challenge of the IP lists.
  auto result = hooks_.challenge->Process(r, captcha, 0, facts.cookie != splash::CookieKind::kNone);
  resp = std::move(result.response);
  if (result.error) {
    // A failed validation is an ordinary outcome, so the response is still handled below; any
    // other error returns it at once, without an access-log word.
    if (result.error->Is(ErrorKind::kValidation)) {
      logging::LogInfo("{}: challenge validation failure: {}", r.GetRealIp(), *result.error);
    } else {
      logging::LogWarning("failed to handle splash: {}", *result.error);
      return resp;
    }
  }
  if (resp.action == Action::UNSUPPORTED_TYPE) {
    // Only the captcha case is logged as blocked; a splash of an unsupported type returns without
    // a word.
    if (captcha) CallLogFunction(r.GetRealIp(), "graylisted_blocked");
    return resp;
  }
  // The component answers SPLASH for both forms when a challenge is shown, so a captcha is renamed
  // to GRAYLIST and counted as requested. Other actions, such as those after a solved challenge,
  // go back unchanged and unlogged.
  if (resp.action == Action::SPLASH) {
    if (captcha) {
      resp.action = Action::GRAYLIST;
      hooks_.add_captcha_event(std::string(r.GetRealIp()), "REQUESTED");
    }
    logging::LogInfo("{}: {}", r.GetRealIp(),
                     captcha ? "gray splash shown" : "splash screen shown");
    CallLogFunction(r.GetRealIp(), captcha ? "graylisted_captcha" : "splashscreen");
  }
  return resp;
}

}  // namespace vigil::verdict
