/*
 * Builds the cookie by calling splash::CookieText with its sixth argument fixed to false, the
 * untrusted variant; the caller supplies key and time.
 */
#include "internal/verdict/cookie.h"

#include "internal/splash/splash.h"

namespace vigil::verdict {

std::string UntrustedCookie(std::string_view real_ip, std::string_view user_agent,
                            std::string_view key, std::string_view host, int64_t ttl,
                            bool use_cookie_domain, int64_t now_unix) {
  return splash::CookieText(real_ip, user_agent, key, host, ttl, false, use_cookie_domain,
                            now_unix);
}

}  // namespace vigil::verdict
