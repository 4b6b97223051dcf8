// Fuzz entry: a table-information reply (84 bytes) followed by the table's entries, read with
// both entry layouts.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "internal/iptables/iptables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 84) return 0;
  const std::span<const uint8_t> all(data, size);
  const auto info = vigil::iptables::ParseInfo(all.first(84));
  const vigil::iptables::SetNameLookup lookup = [](uint16_t i) -> vigil::Result<std::string> {
    return fmt::format("s{}.country-x", i);
  };
  for (bool ipv6 : {false, true}) {
    auto t = vigil::iptables::ParseEntries(info, all.subspan(84), ipv6, lookup);
    (void)t.GetSetNames(true, true);
  }
  return 0;
}
