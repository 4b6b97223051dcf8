#pragma once

// The engine's body processors: they turn a buffered request (or response) body into rule
// variables. Registered under "json", "multipart", "raw", "urlencoded" and "xml" by
// tessark::bodyprocessors::Register (declared in tessark/registry.h).

#include <memory>
#include <string_view>

#include "tessark/plugin.h"

namespace tessark::bodyprocessors {

// Constructors of the five processors (what Register installs), for direct use in tests.
std::unique_ptr<BodyProcessor> NewJSON();
std::unique_ptr<BodyProcessor> NewMultipart();
std::unique_ptr<BodyProcessor> NewRaw();
std::unique_ptr<BodyProcessor> NewURLEncoded();
std::unique_ptr<BodyProcessor> NewXML();

}  // namespace tessark::bodyprocessors
