/*
 * Operator new, in its throwing and nothrow forms, asks ShouldFail about the requested size before
 * calling malloc. The guards only set and clear the two limits it reads, where zero means off.
 */
#include "tests/faults/alloc_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vigil::faults {
namespace {

std::atomic<std::size_t> g_exact{0};
thread_local std::size_t t_over = 0;

bool ShouldFail(std::size_t n) {
  // Relaxed order is enough, as no other data is published through this value.
  const std::size_t exact = g_exact.load(std::memory_order_relaxed);
  // The second limit is exclusive: with t_over at 4096, a request for 4096 bytes passes and 4097
  // fails.
  return (exact != 0 && n == exact) || (t_over != 0 && n > t_over);
}

}  // namespace

FailAllocationsOfSize::FailAllocationsOfSize(std::size_t size) { g_exact = size; }
// Resets to zero, not to an earlier size, so guards of this type must not overlap.
FailAllocationsOfSize::~FailAllocationsOfSize() { g_exact = 0; }

FailLargeAllocationsOnThisThread::FailLargeAllocationsOnThisThread(std::size_t size) {
  t_over = size;
}
// Clears the copy of the thread running it, so the guard must end on the thread that created it.
FailLargeAllocationsOnThisThread::~FailLargeAllocationsOnThisThread() { t_over = 0; }

}  // namespace vigil::faults

// The replaceable allocation functions, every form that frees with free(): a sanitizer replaces
// the ones not defined here with its own, whose blocks free() must not see.
void* operator new(std::size_t n) {
  if (vigil::faults::ShouldFail(n)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (vigil::faults::ShouldFail(n)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
