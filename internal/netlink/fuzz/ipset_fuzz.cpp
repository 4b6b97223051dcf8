// Fuzz entry: one datagram of ipset replies, read as a listing and as a test answer.
#include <cstddef>
#include <cstdint>

#include "internal/netlink/ipset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vigil::netlink::Message> msgs;
  if (!vigil::netlink::SplitMessages(std::span(data, size), msgs)) return 0;
  (void)vigil::netlink::ParseListResult(msgs);
  if (!msgs.empty()) (void)vigil::netlink::ParseTestResult(msgs.front());
  return 0;
}
