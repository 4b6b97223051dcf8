/*
 * Builds the request view: the constructor indexes the headers, then derives the real address,
 * legacy flag, challenge cookie, host and URL from them and from the request. The header index
 * must be filled first, because the later steps look headers up through GetHeaderValue. Several
 * members are views into the request's own strings.
 */
#include "internal/wraps/wrapped_request.h"

#include "pkg/url/url.h"

namespace vigil::wraps {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kWs);
  // Without this, a text of blanks alone would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// The challenge cookie's value from one Cookie header: pieces split at ";", name and value at the
// first "="; the first piece named qxsplashchk wins.
std::string_view SplashCookie(std::string_view cookie) {
  while (true) {
    const size_t semi = cookie.find(';');
    const std::string_view piece = cookie.substr(0, semi);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && TrimBlanks(piece.substr(0, eq)) == "qxsplashchk") {
      // Cuts at the first "=" only, so "qxsplashchk=a=b" gives "a=b".
      return TrimBlanks(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) return {};
    cookie.remove_prefix(semi + 1);
  }
}

}  // namespace

std::string NormalizeHeaderName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '-') {
      c = '_';
    }
  }
  return out;
}

bool HostnameOf(std::string_view text, std::string& host) {
  std::string full;
  full.reserve(7 + text.size());
  full.append("http://").append(text);
  // host is written only after a successful parse; on false it keeps what the caller had in it.
  auto u = url::Parse(full);
  if (!u) return false;
  host = u->Hostname();
  return true;
}

WrappedRequestInfo::WrappedRequestInfo(const msgmodsec::RequestPhase& request) : request_(request) {
  normalized_headers_.reserve(request.headers.size());
  std::string_view cookie;
  for (const auto& h : request.headers) {
    auto key = NormalizeHeaderName(h.key);
    // A later Cookie header replaces an earlier one, and only the last is searched for the
    // challenge cookie.
    if (key == "cookie") cookie = h.value;
    normalized_headers_.emplace_back(std::move(key), std::string_view(h.value));
  }
  real_ip_ = request.real_ip.empty() ? std::string_view(request.client_address)
                                     : std::string_view(request.real_ip);
  is_legacy_mode_ = request.unparsed_uri == "-" && GetUa() == "-";
  uid_.assign(SplashCookie(cookie));

  auto host_of = [](std::string_view text) {
    std::string host;
    // Text that does not parse is kept whole, so "h.example:http" becomes the host as it stands.
    if (!HostnameOf(text, host)) host.assign(text);
    return host;
  };
  host_ = host_of(request.request_host);
  // The Host header counts only when the request's own host gives an empty name.
  if (host_.empty()) host_ = host_of(GetHeaderValue("host"));

  url_.reserve(request.scheme.size() + 3 + host_.size() + request.unparsed_uri.size());
  url_.append(request.scheme).append("://").append(host_);
  if (request.unparsed_uri != "/") url_.append(request.unparsed_uri);
}

std::string_view WrappedRequestInfo::GetHeaderValue(std::string_view name) const {
  if (normalized_headers_.empty()) return {};
  const std::string key = NormalizeHeaderName(name);
  for (auto it = normalized_headers_.rbegin(); it != normalized_headers_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  // A missing header and one with an empty value look the same to the caller.
  return {};
}

}  // namespace vigil::wraps
