#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "tessark/plugin.h"

// The rule engine's transformations: pure functions that rewrite a variable's value before the
// operator sees it. Each reports whether it changed the value exactly as the rule language
// defines it, because multi-match evaluation decides from that flag which values to test.
namespace tessark::transformations {

// The engine's transformation type (see tessark/plugin.h). Only hexDecode fails.
using Output = tessark::TransformationOutput;
using Transformation = tessark::Transformation;

// One registered name; several names may share a function.
struct Entry {
  std::string_view name;  // the usual spelling; lookups ignore case
  Transformation fn;
};

// Every registered transformation, in the usual spelling.
std::span<const Entry> All();

// Looks a name up in any case; an unknown name fails with "invalid transformation name %q".
vigil::Result<Transformation> GetTransformation(std::string_view name);

// Unicode simple case mapping of UTF-8 text (ASCII fast path; in non-ASCII text every invalid
// byte becomes U+FFFD). Shared with the operators, which lower-case phrase lists.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace tessark::transformations
