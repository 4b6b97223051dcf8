#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

// DNS block-list lookups for the rbl operator.
namespace tessark::operators {

struct RblAnswer {
  enum class Kind { kNotListed, kListed, kTimedOut };
  Kind kind = Kind::kNotListed;
  bool has_txt = false;
  std::string txt;  // the first TXT text, when has_txt
};

// Resolves a block-list name: its addresses, then its TXT records. Safe for concurrent calls.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Any failure of either lookup means "not listed". At the deadline the lookups still under way
  // are cancelled and kTimedOut is returned.
  virtual RblAnswer Lookup(std::string_view name,
                           std::chrono::steady_clock::time_point deadline) const = 0;
};

// A c-ares resolver. With `servers` empty it follows the system configuration
// (/etc/resolv.conf, /etc/hosts); otherwise it asks only those servers ("127.0.0.1:5353,...")
// and never the hosts file.
std::shared_ptr<const Resolver> NewCaresResolver(std::string servers = "");

}  // namespace tessark::operators
