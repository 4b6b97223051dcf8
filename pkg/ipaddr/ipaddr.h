#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// IP addresses as the daemon reads and prints them: the one parser of address texts (the verdict
// path, the rate limiter, the rule engine's address operators, the challenge, the certificate
// cache) and the printing: IPv4 in dotted form (also when written IPv4-mapped), IPv6 in the
// canonical text of RFC 5952. inet_ntop prints a few IPv6 forms differently, so the printing is
// ours.
namespace vigil::ipaddr {

// An IPv4 or IPv6 address; IPv4 addresses are kept in their IPv4-mapped 16-byte form.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};

  // True for an IPv4 address and for an IPv4-mapped IPv6 address.
  bool Is4() const;
  // The four IPv4 bytes when Is4(), else all 16 bytes.
  std::span<const uint8_t> Wire() const;
  // 2 for IPv4 (also mapped), 10 for IPv6.
  uint8_t Family() const { return Is4() ? 2 : 10; }
  bool operator==(const IpAddr&) const = default;
};

// An address as written: `v4` when in dotted IPv4 form (an IPv4-mapped IPv6 text is not), and
// the zone after "%" of an IPv6 address, where zones are accepted.
struct IpText {
  IpAddr addr;
  bool v4 = false;
  std::string_view zone;  // into the parsed text
};

// The one parser of address texts: dotted IPv4 (parts without leading zeros), or any IPv6 text
// form, which with `accept_zone` may end in "%" and a non-empty zone. The first separator
// decides the family, as Go's parser does.
std::optional<IpText> ParseIpText(std::string_view text, bool accept_zone);

// Parses an IPv4 or IPv6 address without zone; IPv4 parts with leading zeros are refused.
std::optional<IpAddr> ParseIp(std::string_view text);
// A network as written: an address, "/" and a prefix length.
struct Prefix {
  IpAddr addr;              // as written, not masked
  bool v4 = false;          // dotted IPv4 (an IPv4-mapped IPv6 text is not)
  std::optional<int> bits;  // none for a bare address
};

// Why a text is no prefix; the callers word it.
enum class PrefixError {
  kNoSlash,      // no "/" and bare addresses are not accepted
  kBadAddress,   // what comes before the last "/" is no address
  kZone,         // an IPv6 zone, which a network cannot have
  kBadLength,    // the length is not written in an accepted form
  kLengthRange,  // the length exceeds 32 (dotted IPv4) or 128 (IPv6)
};

// What ParsePrefix accepts beyond the strict form: a length of one to three decimal digits
// without sign or leading zero, as Go's netip.ParsePrefix reads it.
struct PrefixOptions {
  bool bare_address = false;   // an address without "/" and length
  bool leading_zeros = false;  // "/024"
  // More than three digits ("/0024"; large values are out of range).
  bool any_length_digits = false;
};

// The one parser of prefix texts. The address is the text before the last "/", parsed as
// ParseIpText does; the checks run in the order of PrefixError.
std::expected<Prefix, PrefixError> ParsePrefix(std::string_view text,
                                               const PrefixOptions& options = {});

// Canonical text: dotted IPv4 for IPv4 and IPv4-mapped addresses, RFC 5952 for the others.
std::string FormatIp(const IpAddr& ip);
// Canonical text of raw bytes: 4 bytes as IPv4, 16 bytes as above.
std::string FormatIpBytes(std::span<const uint8_t> bytes);

}  // namespace vigil::ipaddr
