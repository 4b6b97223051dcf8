#pragma once

// What the engine's tests look at from outside a transaction: the values of a variable, and what
// the process's heap holds.

#include <malloc.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tessark/transaction.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (GCC ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tessark::testing {

// The values of a variable (of one key when `key` is not empty), in the collection's order.
inline std::vector<std::string> Values(Transaction& tx, RuleVariable v, std::string_view key = "") {
  std::vector<MatchData> out;
  auto* c = tx.Collection(v);
  if (key.empty()) {
    c->FindAll(out);
  } else {
    c->AsKeyed()->FindString(key, out);
  }
  std::vector<std::string> values;
  for (auto& m : out) values.push_back(m.value);
  return values;
}

// What the heap holds now: the sanitizer's count under AddressSanitizer, malloc's otherwise.
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace tessark::testing
