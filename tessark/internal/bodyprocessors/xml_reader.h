#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

inline constexpr int kMaxXMLDepth = 256;
inline constexpr int kMaxXMLAttributes = 256;

// What rules see of an XML body: every attribute value in document order, and the texts of the
// elements as the common XML libraries hand them to an application, each trimmed of surrounding
// white space and left out when blank:
// - each run of character data between two pieces of markup (a DOM text node);
// - a run joined with the next ones across comments and processing instructions, up to the next
//   child element (ElementTree's text and tail);
// - all of an element's own character data, its child elements left out (SimpleXML's string);
// - all of an element's character data, its descendants' included (DOM textContent, an XPath
//   string value, itertext).
// Runs are joined without a separator and CDATA sections are character data. A joined text is
// listed only where it differs from the one text it is made of: at the end of its element, after
// the texts of its descendants.
struct XMLContent {
  std::vector<std::string> attributes;
  std::vector<std::string> texts;
};

// Reads an XML body whole or not at all: any fault that makes the document not well-formed
// fails with the parser's complaint and line (a namespace fault, which changes no text, does
// not). Only the five predefined entities exist: a reference to any other entity fails, and so
// does a document that declares entities or attribute defaults; nothing is fetched from the
// network and no DTD is loaded. Nesting deeper than kMaxXMLDepth fails, as do more than
// kMaxXMLAttributes attributes on one element. The attribute values and texts may take at most
// max_bytes (each entry counted with its string's own size); past that it fails with an error of
// kind kResourceLimit.
vigil::Result<XMLContent> ReadXML(std::string_view body,
                                  size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace tessark::bodyprocessors
