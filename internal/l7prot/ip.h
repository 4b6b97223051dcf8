#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

// Client addresses as the rate limiter reads them: IPv4 and IPv6 stay separate families (an
// IPv4-mapped IPv6 address is IPv6 here), single addresses may carry a zone, and IPv6 prints in
// the canonical form of RFC 5952 with IPv4-mapped addresses in mixed notation.
namespace vigil::l7prot {

struct Addr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  bool is4 = false;
  std::string zone;  // IPv6 only; empty when none

  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr addr;  // without zone
  int bits = 0;
};

// One address: dotted IPv4 (no leading zeros) or any IPv6 text form, with an optional "%zone"
// on IPv6. The error names the text ("ParseAddr(\"x\"): unable to parse IP").
vigil::Result<Addr> ParseAddr(std::string_view text);
// An address, "/" and a prefix length (0-32 or 0-128, decimal without sign or leading zero);
// no zone.
vigil::Result<Prefix> ParsePrefix(std::string_view text);

// The address text: dotted IPv4, RFC 5952 IPv6 ("::ffff:1.2.3.4" for IPv4-mapped), "%zone" kept.
std::string FormatAddr(const Addr& a);
void AppendAddr(std::string& out, const Addr& a);

// A set of networks, IPv4 and IPv6 apart, answering whether an address lies in any of them.
// Networks are kept as merged ranges, so a lookup is one binary search. Add everything, Seal,
// then look up (also from many threads at once).
class PrefixSet {
 public:
  void Add(const Prefix& p);
  void Seal();
  bool Contains(const Addr& a) const;

  using U128 = unsigned __int128;
  // The sealed ranges, sorted and disjoint [first, last].
  const std::vector<std::pair<uint32_t, uint32_t>>& v4() const { return v4_; }
  const std::vector<std::pair<U128, U128>>& v6() const { return v6_; }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// An address as a number in its family's space.
uint32_t V4Value(const Addr& a);
unsigned __int128 V6Value(const Addr& a);

}  // namespace vigil::l7prot
