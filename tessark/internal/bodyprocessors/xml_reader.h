#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

inline constexpr int kMaxXMLDepth = 256;
inline constexpr int kMaxXMLAttributes = 256;

// What rules see of an XML body: every attribute value and every non-blank text run (trimmed),
// in document order.
struct XMLContent {
  std::vector<std::string> attributes;
  std::vector<std::string> texts;
};

// Reads an XML body with an XML parser that steps over the faults it can recover from (an
// undefined entity, a mismatched end tag); CDATA sections are character data. Only the five
// predefined entities exist: a document that declares entities is refused, nothing is fetched
// from the network and no DTD is loaded. Nesting deeper than kMaxXMLDepth fails, as do more than
// kMaxXMLAttributes attributes on one element and a fault the parser cannot step over (the
// error names the parser's complaint).
vigil::Result<XMLContent> ReadXML(std::string_view body);

}  // namespace tessark::bodyprocessors
