#include "internal/verdict/cookie.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/netlink/ip.h"

namespace vigil::verdict {

namespace {
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  char last = '.';
  bool ok = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ok = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partlen > 63) return false;
  return ok;
}
}  // namespace

bool ValidCookieDomain(std::string_view d) {
  if (IsCookieDomainName(d)) return true;
  return d.find(':') == std::string_view::npos && netlink::ParseIp(d).has_value();
}

std::string UntrustedCookie(std::string_view real_ip, std::string_view user_agent,
                            std::string_view key, std::string_view host, int64_t ttl,
                            bool use_cookie_domain, int64_t now_unix) {
  const std::string expiry = std::to_string(now_unix + ttl);
  std::string text;
  text.reserve(real_ip.size() + user_agent.size() + key.size() + expiry.size());
  text.append(real_ip).append(user_agent).append(key).append(expiry);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha1(), nullptr);
  std::string out = "qxsplashchk=";
  for (unsigned int i = 0; i < md_len; ++i)
    fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  out += '.';
  out += expiry;
  out += ".0; Path=/";
  if (use_cookie_domain && ValidCookieDomain(host)) {
    if (host.starts_with('.')) host.remove_prefix(1);
    out += "; Domain=";
    out += host;
  }
  if (ttl > 0) {
    out += fmt::format("; Max-Age={}", ttl);
  } else if (ttl < 0) {
    out += "; Max-Age=0";
  }
  out += "; HttpOnly; SameSite=Lax";
  return out;
}

}  // namespace vigil::verdict
