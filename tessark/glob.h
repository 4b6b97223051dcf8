#pragma once

// Shell patterns as Go's path/filepath: Match ("*", "?", "[...]" with "^" and ranges, "\"
// escapes; "*" matches a leading dot; malformed patterns fail with "syntax error in pattern")
// and Glob over a directory lister (results sorted by bytes per directory).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessark {

vigil::Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// Lists the names in a directory, or nullopt when it cannot be read.
using DirLister = std::function<std::optional<std::vector<std::string>>(const std::string& dir)>;
vigil::Result<std::vector<std::string>> GlobFiles(const std::string& pattern,
                                                  const DirLister& list);

}  // namespace tessark
