#pragma once

#include <string_view>

#include "internal/logging/logging.h"

namespace vigil::logging {

// Hands a written ERROR or FATAL message to the remote error reporter when it is enabled and the
// sampler admits it.
void RemoteSend(Level level, std::string_view format, std::string_view text);

}  // namespace vigil::logging
