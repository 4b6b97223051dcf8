#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// Reads one iptables or ip6tables table through the kernel's socket options and reports which
// ipsets its rules test and with which final target.
namespace vigil::iptables {

struct SetData {
  std::string name;
  bool inv = false;  // the match is inverted
  bool src = false;  // some dimension tests the source address
};

struct Rule {
  uint32_t typ = 0;  // 0 built-in verdict, 1 named target, 2 no target, 3 jump to an offset
  std::string target;
  int jump_index = -1;
  int offset = 0;
  int32_t verdict = 0;
  std::vector<SetData> sets;
};

struct Chain {
  std::string name;
  int head_offset = 0;
  int foot_offset = -1;
  std::vector<Rule> rules;
};

// The table-information reply (84 bytes).
struct TableInfo {
  uint32_t valid_hooks = 0;
  uint32_t hook_entry[5] = {};
  uint32_t underflow[5] = {};
  uint32_t num_entries = 0;
  uint32_t size = 0;
};

// Looks a set's name up by its kernel index.
using SetNameLookup = std::function<Result<std::string>(uint16_t index)>;

class IpTables {
 public:
  std::vector<Chain> chains;
  // Set name to target; with `resolve_jumps` a jump gives the jumped-to chain's last ACCEPT,
  // DROP or REJECT ("UNKNOWN" without one); `country_only` keeps names containing ".country-".
  std::map<std::string, std::string> GetSetNames(bool resolve_jumps, bool country_only) const;
};

// Reads and parses one table ("filter" in the daemon).
Result<IpTables> GetIpTables(std::string_view table, bool ipv6);

// Parses the entries of a table. Offsets and sizes from the kernel are checked: a malformed
// entry ends the walk, a malformed match ends the walk over that rule's matches.
IpTables ParseEntries(const TableInfo& info, std::span<const uint8_t> entries, bool ipv6,
                      const SetNameLookup& lookup);
TableInfo ParseInfo(std::span<const uint8_t> raw);

// The name of the ipset with this index, through the IPv4 SO_IP_SET socket option.
Result<std::string> GetSetNameById(uint16_t index);

}  // namespace vigil::iptables
