#pragma once

#include <cstddef>

// Makes the global operator new throw std::bad_alloc for chosen requests while a guard lives, so
// that a test can make code fail exactly where it allocates (inside a callback that a C library
// calls, for instance). Linking this library replaces operator new for the whole test binary;
// without a guard it allocates as usual.
namespace vigil::faults {

// Every request of exactly `size` bytes fails, on any thread: tests choose a size that only the
// code under test asks for (a text of an unusual length plus its terminator).
class FailAllocationsOfSize {
 public:
  explicit FailAllocationsOfSize(std::size_t size);
  ~FailAllocationsOfSize();
  FailAllocationsOfSize(const FailAllocationsOfSize&) = delete;
  FailAllocationsOfSize& operator=(const FailAllocationsOfSize&) = delete;
};

// Every request of more than `size` bytes made by the calling thread fails.
class FailLargeAllocationsOnThisThread {
 public:
  explicit FailLargeAllocationsOnThisThread(std::size_t size);
  ~FailLargeAllocationsOnThisThread();
  FailLargeAllocationsOnThisThread(const FailLargeAllocationsOnThisThread&) = delete;
  FailLargeAllocationsOnThisThread& operator=(const FailLargeAllocationsOnThisThread&) = delete;
};

}  // namespace vigil::faults
