#pragma once

// Go's path/filepath.Glob over a directory lister: names matched with vigil::base::MatchPattern,
// results sorted by bytes per directory; a malformed pattern fails with "syntax error in
// pattern".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessark {

// Lists the names in a directory, or nullopt when it cannot be read.
using DirLister = std::function<std::optional<std::vector<std::string>>(const std::string& dir)>;
vigil::Result<std::vector<std::string>> GlobFiles(const std::string& pattern,
                                                  const DirLister& list);

}  // namespace tessark
