/*
 * Parses, prints and matches client addresses, with IPv4 and IPv6 kept as separate families. The
 * parsing itself is left to ipaddr; its 16-byte result is brought into Addr, and its failures are
 * turned into messages in the style of Go's netip. PrefixSet turns each network into a range from
 * first to last address, Seal sorts and merges the ranges, and Contains searches them by that
 * order, so lookups are valid only after Seal.
 */
#include "internal/l7prot/ip.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"

namespace vigil::l7prot {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The failure of a text that is no address, with Go's reason for the texts that are no address
// at all.
Error AddrError(std::string_view text) {
  std::string_view why = "unable to parse IP";
  // The first of these characters picks the reason: "%eth0" has no address before its zone, and
  // "fe80::1%" has an empty zone. Without a '%', find gives npos and npos + 1 wraps to 0, which
  // cannot equal the size of a text that holds a ':'.
  const size_t sep = text.find_first_of(".:%");
  if (sep != std::string_view::npos && text[sep] == '%') {
    why = "missing IPv6 address";
  } else if (sep != std::string_view::npos && text[sep] == ':' &&
             text.find('%') + 1 == text.size()) {
    why = "zone must be a non-empty string";
  }
  return Error(fmt::format("ParseAddr({}): {}", base::GoQuote(text), why));
}

Addr FromIp(const ipaddr::IpAddr& ip, bool v4, std::string_view zone) {
  Addr a;
  a.is4 = v4;
  // The parser's IPv4 address sits in the last four of its 16 bytes and moves to the first four
  // here. The other bytes stay zero, so equal addresses compare equal.
  if (a.is4) {
    std::memcpy(a.bytes.data(), ip.bytes.data() + 12, 4);
  } else {
    a.bytes = ip.bytes;
    a.zone.assign(zone);
  }
  return a;
}

// The family is tested first because the bytes of an IPv4 Addr are laid out differently.
bool IsMapped(const Addr& a) {
  return !a.is4 && std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0;
}

// Joins the sorted ranges in place; `out` never passes `i`, so no unread range is overwritten.
// {10,19}, {0,9}, {15,30} sort to {0,9}, {10,19}, {15,30} and end as {0,30}.
template <class T>
void Merge(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t out = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Adjacent ranges are joined too; "last + 1" cannot wrap, since a range ending at the top
    // of the space is the last one after sorting.
    if (out > 0 && (ranges[i].first <= ranges[out - 1].second ||
                    ranges[i].first == ranges[out - 1].second + 1)) {
      // A range inside the one before must not shorten it: {0,255} followed by {16,31} stays
      // {0,255}.
      ranges[out - 1].second = std::max(ranges[out - 1].second, ranges[i].second);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  ranges.resize(out);
}

template <class T>
bool InRanges(const std::vector<std::pair<T, T>>& ranges, T v) {
  // Finds the first range that starts after `v`. As the ranges are sorted and disjoint, only the
  // one before it can hold `v`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](T x, const std::pair<T, T>& r) { return x < r.first; });
  if (it == ranges.begin()) return false;
  return v <= std::prev(it)->second;
}

}  // namespace

uint32_t V4Value(const Addr& a) {
  return static_cast<uint32_t>(a.bytes[0]) << 24 | static_cast<uint32_t>(a.bytes[1]) << 16 |
         static_cast<uint32_t>(a.bytes[2]) << 8 | a.bytes[3];
}

unsigned __int128 V6Value(const Addr& a) {
  unsigned __int128 v = 0;
  for (uint8_t b : a.bytes) v = v << 8 | b;
  return v;
}

vigil::Result<Addr> ParseAddr(std::string_view text) {
  auto parsed = ipaddr::ParseIpText(text, true);
  if (!parsed) return Fail(AddrError(text));
  return FromIp(parsed->addr, parsed->v4, parsed->zone);
}

vigil::Result<Prefix> ParsePrefix(std::string_view text) {
  auto parsed = ipaddr::ParsePrefix(text);
  if (parsed) return Prefix{FromIp(parsed->addr, parsed->v4, {}), *parsed->bits};
  std::string why;
  // npos when there is no slash; that case does not use it.
  const size_t slash = text.rfind('/');
  switch (parsed.error()) {
    case ipaddr::PrefixError::kNoSlash:
      why = "no '/'";
      break;
    case ipaddr::PrefixError::kBadAddress:
      why = AddrError(text.substr(0, slash)).text();
      break;
    case ipaddr::PrefixError::kZone:
      why = "IPv6 zones cannot be present in a prefix";
      break;
    case ipaddr::PrefixError::kBadLength:
      why = fmt::format("bad bits after slash: {}", base::GoQuote(text.substr(slash + 1)));
      break;
    case ipaddr::PrefixError::kLengthRange:
      why = "prefix length out of range";
      break;
  }
  return Fail(fmt::format("netip.ParsePrefix({}): {}", base::GoQuote(text), why));
}

void AppendAddr(std::string& out, const Addr& a) {
  if (a.is4) {
    out += ipaddr::FormatIpBytes(std::span<const uint8_t>(a.bytes.data(), 4));
    return;
  }
  if (IsMapped(a)) {
    // FormatIpBytes prints a mapped address as plain IPv4; here it stays in the IPv6 family.
    out += "::ffff:";
    out += ipaddr::FormatIpBytes(std::span<const uint8_t>(a.bytes.data() + 12, 4));
  } else {
    out += ipaddr::FormatIpBytes(a.bytes);
  }
  if (!a.zone.empty()) out.append("%").append(a.zone);
}

std::string FormatAddr(const Addr& a) {
  std::string out;
  AppendAddr(out, a);
  return out;
}

void PrefixSet::Add(const Prefix& p) {
  if (p.addr.is4) {
    const uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    const uint32_t first = V4Value(p.addr) & mask;
    v4_.emplace_back(first, first | ~mask);
    return;
  }
  const U128 all = ~U128{0};
  const U128 mask = p.bits == 0 ? 0 : all << (128 - p.bits);
  const U128 first = V6Value(p.addr) & mask;
  v6_.emplace_back(first, first | ~mask);
}

void PrefixSet::Seal() {
  Merge(v4_);
  Merge(v6_);
}

bool PrefixSet::Contains(const Addr& a) const {
  if (a.is4) return InRanges(v4_, V4Value(a));
  return InRanges(v6_, V6Value(a));
}

}  // namespace vigil::l7prot
