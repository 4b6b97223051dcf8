/*
 * Parses and prints IP addresses and network prefixes, holding both families in one 16-byte form
 * where IPv4 sits behind the ::ffff: prefix. ParseIpText is the shared reader: ParseIp narrows its
 * result to the address, and ParsePrefix adds the length and says which rule a bad text broke.
 * Printing goes through FormatIpBytes, which also takes raw 4-byte addresses.
 */
#include "pkg/ipaddr/ipaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vigil::ipaddr {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendV4(std::string& out, const uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Four decimal parts of 0-255 without leading zeros, and nothing after them.
bool ParseV4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    // Three digits at most keep v below 1000. A fourth stays unread and fails the check for a dot
    // or for the end of the text.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    // "0" passes, while "01" and "256" are refused.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}
}  // namespace

bool IpAddr::Is4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

// The span points into this object and must not outlive it.
std::span<const uint8_t> IpAddr::Wire() const {
  if (Is4()) return std::span<const uint8_t>(bytes.data() + 12, 4);
  return std::span<const uint8_t>(bytes.data(), 16);
}

std::optional<IpText> ParseIpText(std::string_view text, bool accept_zone) {
  const size_t sep = text.find_first_of(".:");
  if (sep == std::string_view::npos) return std::nullopt;
  IpText out;
  if (text[sep] == '.') {
    out.v4 = true;
    std::memcpy(out.addr.bytes.data(), kMappedPrefix, 12);
    if (!ParseV4(text, out.addr.bytes.data() + 12)) return std::nullopt;
    return out;
  }
  std::string_view body = text;
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    // A bare "%" with no zone after it is refused even where zones are accepted.
    if (!accept_zone || pct + 1 == text.size()) return std::nullopt;
    out.zone = text.substr(pct + 1);
    body = text.substr(0, pct);
  }
  // The longest form: eight groups with an embedded IPv4 tail.
  if (body.size() > 45) return std::nullopt;
  char buf[46];
  body.copy(buf, body.size());
  buf[body.size()] = '\0';
  // inet_pton stops at the first NUL, so without this check "::1" followed by a NUL and other
  // bytes would pass as "::1".
  if (std::memchr(buf, '\0', body.size()) != nullptr) return std::nullopt;
  if (inet_pton(AF_INET6, buf, out.addr.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  auto parsed = ParseIpText(text, false);
  if (!parsed) return std::nullopt;
  return parsed->addr;
}

std::expected<Prefix, PrefixError> ParsePrefix(std::string_view text,
                                               const PrefixOptions& options) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos && !options.bare_address) {
    return std::unexpected(PrefixError::kNoSlash);
  }
  // Zones are read so that a network with one is told apart from no address at all.
  const auto ip = ParseIpText(text.substr(0, slash), true);
  if (!ip) return std::unexpected(PrefixError::kBadAddress);
  if (!ip->zone.empty()) return std::unexpected(PrefixError::kZone);
  Prefix out{ip->addr, ip->v4, std::nullopt};
  if (slash == std::string_view::npos) return out;

  const std::string_view digits = text.substr(slash + 1);
  // By default "/24" passes, but "/024" and "/0024" don't; the options lift the two limits
  // separately.
  if (digits.empty() || (digits.size() > 3 && !options.any_length_digits) ||
      (digits.size() > 1 && digits[0] == '0' && !options.leading_zeros)) {
    return std::unexpected(PrefixError::kBadLength);
  }
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(PrefixError::kBadLength);
    // Past any family's length the exact value does not matter; capping it avoids overflow.
    bits = std::min(bits * 10 + (c - '0'), 1000);
  }
  if (bits > (ip->v4 ? 32 : 128)) return std::unexpected(PrefixError::kLengthRange);
  out.bits = bits;
  return out;
}

std::string FormatIpBytes(std::span<const uint8_t> b) {
  if (b.size() != 4 && b.size() != 16) {
    // Go prints other lengths as "?" followed by hex; only malformed kernel data gets here.
    std::string bad(1, '?');
    for (uint8_t c : b) fmt::format_to(std::back_inserter(bad), "{:02x}", c);
    return bad;
  }
  std::string out;
  if (b.size() == 4) {
    AppendV4(out, b.data());
    return out;
  }
  if (std::memcmp(b.data(), kMappedPrefix, 12) == 0) {
    AppendV4(out, b.data() + 12);
    return out;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups becomes "::" (the first one on a tie).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie, and a single zero group is printed as
    // "0". For 1:0:0:2:0:0:0:3 the run at index 4 wins, giving "1:0:0:2::3".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i does the last step. In 2001:db8::1 the run starts at 2 with length 5,
      // so i goes to 6 and then to 7.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
  return out;
}

std::string FormatIp(const IpAddr& ip) { return FormatIpBytes(ip.bytes); }

}  // namespace vigil::ipaddr
