#include "internal/netlink/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace vigil::netlink {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendV4(std::string& out, const uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}
}  // namespace

bool IpAddr::Is4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

// The span points into this object, so it must not outlive it.
std::span<const uint8_t> IpAddr::Wire() const {
  if (Is4()) return std::span<const uint8_t>(bytes.data() + 12, 4);
  return std::span<const uint8_t>(bytes.data(), 16);
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  // The limit leaves room in buf for the terminator that inet_pton needs.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // An embedded NUL would end the text early for inet_pton and let the rest go unnoticed.
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  // The first separator decides the family, as Go's parser does.
  const size_t sep = text.find_first_of(".:");
  if (sep == std::string_view::npos) return std::nullopt;
  IpAddr ip;
  if (text[sep] == '.') {
    std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
    if (inet_pton(AF_INET, buf, ip.bytes.data() + 12) != 1) return std::nullopt;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string FormatIpBytes(std::span<const uint8_t> b) {
  std::string out;
  if (b.size() == 4) {
    AppendV4(out, b.data());
    return out;
  }
  if (b.size() != 16) {
    // Go prints other lengths as "?" followed by hex; only malformed kernel data gets here.
    out = "?";
    for (uint8_t c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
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
    // Strictly greater keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
  return out;
}

std::string FormatIp(const IpAddr& ip) { return FormatIpBytes(ip.bytes); }

}  // namespace vigil::netlink
