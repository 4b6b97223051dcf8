#include "internal/wraps/wrapped_request.h"

#include <algorithm>

namespace vigil::wraps {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A ":digits" suffix, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Percent-decoding with the URL parser's checks: every escape must be complete; in a host only
// non-ASCII bytes (and "%25") may be escaped and only the host's own characters may appear raw.
bool Unescape(std::string_view s, bool host, std::string* out) {
  if (out) out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      const int v = Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]);
      if (host && v < 0x80 && s.substr(i, 3) != "%25") return false;
      if (out) out->push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    if (host && c < 0x80 && !IsAlnum(c)) {
      static constexpr std::string_view kHostChars = "!$&'()*+,;=:[]<>\"-_.~";
      if (kHostChars.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    if (out) out->push_back(static_cast<char>(c));
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kWs);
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
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  // "http://" + text: the fragment, then the query, then the path end the authority.
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!Unescape(rest.substr(hash + 1), false, nullptr)) return false;
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find('?'));
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !Unescape(rest.substr(slash), false, nullptr)) {
    return false;
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(authority.substr(close + 1))) return false;
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(authority.substr(colon))) return false;
  }
  std::string decoded;
  if (!Unescape(authority, true, &decoded)) return false;
  // Hostname(): drop a port, then the brackets.
  std::string_view h = decoded;
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  return true;
}

WrappedRequestInfo::WrappedRequestInfo(const msgmodsec::RequestPhase& request) : request_(request) {
  normalized_headers_.reserve(request.headers.size());
  std::string_view cookie;
  for (const auto& h : request.headers) {
    auto key = NormalizeHeaderName(h.key);
    if (key == "cookie") cookie = h.value;
    normalized_headers_.emplace_back(std::move(key), std::string_view(h.value));
  }
  real_ip_ = request.real_ip.empty() ? std::string_view(request.client_address)
                                     : std::string_view(request.real_ip);
  is_legacy_mode_ = request.unparsed_uri == "-" && GetUa() == "-";
  uid_.assign(SplashCookie(cookie));

  auto host_of = [](std::string_view text) {
    std::string host;
    if (!HostnameOf(text, host)) host.assign(text);
    return host;
  };
  host_ = host_of(request.request_host);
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
  return {};
}

}  // namespace vigil::wraps
