#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

// The rule engine's transformations: pure functions that rewrite a variable's value before the
// operator sees it. Each reports whether it changed the value exactly as the rule language
// defines it, because multi-match evaluation decides from that flag which values to test.
namespace tessark::transformations {

// What a transformation returns: the new text and its changed flag. `text` views either the input
// (nothing to do: no copy is made) or the caller's buffer.
struct Output {
  std::string_view text;
  bool changed = false;
};

// A transformation. `buf` is scratch space owned by the caller that the function may overwrite to
// hold its result; `in` must not view `buf`. Only hexDecode fails.
using Transformation = vigil::Result<Output> (*)(std::string_view in, std::string& buf);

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
