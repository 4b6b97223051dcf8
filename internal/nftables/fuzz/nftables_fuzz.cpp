// Fuzz entry: one chain or rule reply payload (netfilter header first).
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "internal/nftables/nftables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> payload(data, size);
  (void)vigil::nftables::ParseChain(payload);
  const vigil::iptables::SetNameLookup lookup = [](uint16_t i) -> vigil::Result<std::string> {
    return fmt::format("s{}.country-x", i);
  };
  (void)vigil::nftables::ParseRule(payload, lookup);
  return 0;
}
