#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vigil::verdict {

// The Set-Cookie text of an untrusted challenge cookie (name qxsplashchk), signed with the
// untrusted key: the challenge component's CheckCookie accepts it for the same real IP and
// User-Agent until it expires.
std::string UntrustedCookie(std::string_view real_ip, std::string_view user_agent,
                            std::string_view key, std::string_view host, int64_t ttl,
                            bool use_cookie_domain, int64_t now_unix);

}  // namespace vigil::verdict
