#include "tessark/text.h"

#include <cstdint>
#include <cstring>

#include "pkg/base/text.h"

namespace tessark {

std::string ToLower(std::string_view s) { return vigil::base::ToLower(s); }
std::string ToUpper(std::string_view s) { return vigil::base::ToUpper(s); }
void ToLowerInto(std::string_view s, std::string& out) { vigil::base::ToLowerInto(s, out); }
bool IsLower(std::string_view s) {
  // Collection keys are asked about on every write and lookup, and are mostly ASCII: eight
  // bytes at a time while they are, the full case mapping once one is not.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) return vigil::base::IsLower(s);
    // Per byte (all below 0x80, so nothing carries): the high bit of the first sum is set from
    // 'A' on, that of the second from the byte after 'Z' on.
    const uint64_t from_a = w + 0x3F3F3F3F3F3F3F3Full;
    const uint64_t past_z = w + 0x2525252525252525ull;
    if (from_a & ~past_z & kHigh) return false;
  }
  return vigil::base::IsLower(s.substr(i));
}

}  // namespace tessark
