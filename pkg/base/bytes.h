#pragma once

#include <cstdint>
#include <cstring>

// Integers in the machine's own byte order at unaligned places in kernel data: netlink
// messages and the structures that iptables' getsockopt calls fill in.
namespace vigil::base {

inline uint16_t GetNative16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t GetNative32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace vigil::base
