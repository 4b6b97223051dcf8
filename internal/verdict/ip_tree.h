#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vigil::verdict {

// Tagged IPv4 and IPv6 prefix trees under one reader-writer lock. A text without "/" is read as
// a prefix of length 32, also for IPv6; IPv4-mapped addresses go to the IPv4 tree.
class IpTree {
 public:
  IpTree();
  Status Add(std::string_view prefix, std::string tag);
  // The tags of every stored prefix that contains the address (parsed as Add parses).
  Result<std::vector<std::string>> Lookup(std::string_view address) const;
  // True when a stored prefix with this tag contains the address; parse errors give false.
  bool Contains(std::string_view address, std::string_view tag) const;
  void Clear();

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    std::vector<std::string> tags;
  };
  struct Prefix {
    bool v4;
    uint8_t bytes[16];
    int len;
  };
  static Result<Prefix> Parse(std::string_view text);
  template <typename F>
  void Walk(const Prefix& p, F&& visit) const;

  mutable std::shared_mutex mu_;
  std::vector<Node> v4_;
  std::vector<Node> v6_;
};

}  // namespace vigil::verdict
