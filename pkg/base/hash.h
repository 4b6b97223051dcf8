#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Hashing of texts that requests choose (header names, argument names, client addresses): seeded
// once per process from the kernel's random source, so that nobody can pick keys that collide.
namespace vigil::base {

uint64_t HashBytes(std::string_view s);

// For unordered containers keyed by strings; transparent, so lookups by string_view need no copy.
struct SeededHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(HashBytes(s)); }
};

}  // namespace vigil::base
