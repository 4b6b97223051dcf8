#pragma once

#include <cstddef>
#include <string>

namespace vigil::app {

// Captures the call stacks of all threads of the process (each thread is signalled and records
// its own backtrace), symbolised, cut at `max_bytes`.
std::string DumpAllThreadStacks(size_t max_bytes);

}  // namespace vigil::app
