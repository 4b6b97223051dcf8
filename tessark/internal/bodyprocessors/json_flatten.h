#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

// Deeper documents are refused: the parse is iterative, but the key path grows with the depth
// and no legitimate request body nests this far.
inline constexpr int kMaxJSONDepth = 512;

// Flattens a JSON document into (key, text) pairs under the prefix "json": object members add
// ".name", array elements ".index" followed by a (prefix, element count) pair when the array
// is not empty; a bare value at the top counts as a one-element array. Numbers keep their text
// as written, null gives "". The reading is lenient: a malformed document yields the pairs read
// before the fault and no error. Only nesting beyond kMaxJSONDepth fails.
vigil::Status FlattenJSON(
    std::string_view doc,
    const std::function<void(std::string_view key, std::string_view value)>& emit);

}  // namespace tessark::bodyprocessors
