#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vigil::base {

// A whole file, with Go's os.ReadFile failure texts ("open /x: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace vigil::base
