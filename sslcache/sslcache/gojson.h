#pragma once

// The certificate builder reads its JSON with the project's Go-style reader.
#include "pkg/gojson/gojson.h"

namespace sslcache {
namespace gojson = vigil::gojson;
}  // namespace sslcache
