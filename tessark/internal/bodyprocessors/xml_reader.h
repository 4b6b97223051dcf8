#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

inline constexpr int kMaxXMLDepth = 256;

// What rules see of an XML body: every attribute value and every non-blank text run (trimmed),
// in document order.
struct XMLContent {
  std::vector<std::string> attributes;
  std::vector<std::string> texts;
};

// Reads an XML body leniently, the way browsers read markup: unclosed elements are closed
// automatically, HTML named entities are known, recoverable faults are passed over. Nothing is
// fetched from the network, no DTD is loaded and no entity of the document is expanded.
// Nesting deeper than kMaxXMLDepth fails.
vigil::Result<XMLContent> ReadXML(std::string_view body);

}  // namespace tessark::bodyprocessors
