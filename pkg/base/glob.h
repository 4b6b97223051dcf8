#pragma once

// Go's path/filepath.Glob over a directory lister: names matched with MatchPattern (path.h),
// results sorted by bytes per directory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vigil::base {

// Lists the names in a directory, or nullopt when it cannot be read.
using DirLister = std::function<std::optional<std::vector<std::string>>(const std::string& dir)>;
Result<std::vector<std::string>> GlobFiles(const std::string& pattern, const DirLister& list);

// The names in a directory of the real file system ("." for ""), without "." and "..";
// nullopt when it cannot be read.
std::optional<std::vector<std::string>> ListDirNames(const std::string& dir);

}  // namespace vigil::base
