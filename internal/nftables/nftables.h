#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/iptables/iptables.h"
#include "pkg/base/error.h"

// Reads the chains and rules of one nftables table over netfilter netlink and reports which
// ipsets its rules test (through the iptables compatibility "set" match) and with which verdict.
namespace vigil::nftables {

struct Rule {
  std::vector<std::string> Sets;
  std::string Action;
  std::string TargetName;
  int TargetIndex = -1;
};

struct Chain {
  std::string Name;
  std::string TableName;
  uint32_t Handle = 0;
  std::vector<Rule> Rules;
};

class Table {
 public:
  std::string name;
  bool ipv6 = false;
  std::vector<Chain> chains;
  // Set name to verdict name, resolved as the iptables reader does.
  std::map<std::string, std::string> GetSetNames(bool resolve_jumps, bool country_only) const;
  // Numbers the chains and resolves JUMP targets within this table.
  void ResolveJumps();
};

// Reads the table of the IPv4 (false) or IPv6 (true) family.
Result<Table> Init(std::string_view table, bool ipv6);

// Reply parsers, exposed for tests and fuzzing. Both take the message payload (netfilter header
// first); every length is checked and a fault ends the reading of what is left.
Result<Chain> ParseChain(std::span<const uint8_t> payload);
Rule ParseRule(std::span<const uint8_t> payload, const iptables::SetNameLookup& lookup);
// The name of a verdict code ("DROP", "JUMP", ...); empty for an unknown code.
std::string VerdictName(int64_t code);

}  // namespace vigil::nftables
