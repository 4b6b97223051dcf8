#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

// Deeper documents are refused: the parse is iterative, but the key path grows with the depth
// and no legitimate request body nests this far (PHP's json_decode stops at the same depth).
inline constexpr int kMaxJSONDepth = 512;

// Receives one flattened pair; an error stops the reading and is what FlattenJSON returns.
using JSONEmit = std::function<vigil::Status(std::string_view key, std::string_view value)>;

// Flattens a JSON document into (key, text) pairs under the prefix "json": object members add
// ".name", array elements ".index" followed by a (prefix, element count) pair when the array
// is not empty; a bare value at the top counts as a one-element array. Numbers keep their text
// as written, null gives "". Every member is emitted, duplicates and all, in document order.
//
// The document is read whole or the reading fails with an error naming the byte offset of the
// fault in `doc` (pairs emitted before it stay emitted). What the common JSON libraries read is
// read as they read it: a UTF-8 byte-order mark is skipped; UTF-16 and UTF-32 texts, told by
// their mark or by the zero bytes of their first characters, are read in that encoding; an
// unpaired surrogate escape reads as U+FFFD; NaN, Infinity and -Infinity read as their text;
// raw control characters inside strings read as they are; /* */ and // comments and one
// trailing comma before a closing bracket are read as the lenient libraries read them. Bytes
// that are not UTF-8 pass through unchanged.
vigil::Status FlattenJSON(std::string_view doc, const JSONEmit& emit);

}  // namespace tessark::bodyprocessors
