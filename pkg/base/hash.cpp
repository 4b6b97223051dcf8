#include "pkg/base/hash.h"

#include <sys/random.h>

#include <cstring>

namespace vigil::base {

namespace {

uint64_t ProcessSeed() {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    s = reinterpret_cast<uintptr_t>(&s) ^ 0x9E3779B97F4A7C15ull;
  }
  return s | 1;
}

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

uint64_t HashBytes(std::string_view s) {
  // A function-local constant: maps filled by static initialisers in other files see the same
  // seed as everyone else.
  static const uint64_t seed = ProcessSeed();
  uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  return Mix(h ^ w ^ seed);
}

}  // namespace vigil::base
