#pragma once

// Helpers shared by the benchmarks: thread counts that follow the machine, a per-thread
// instruction counter (steadier than time on a shared machine) and the process's peak RSS.

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vigil_bench {

// The machine's hardware threads (at least 1).
inline int MachineThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Registers one run on a single thread and, on a machine with more, one on every hardware thread.
inline void OneAndAllThreads(benchmark::internal::Benchmark* b) {
  b->Threads(1);
  if (MachineThreads() > 1) b->Threads(MachineThreads());
}

// Counts the user-space instructions the calling thread retires; Available() is false where perf
// events are refused (containers, perf_event_paranoid), and the counter then reads 0.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  bool Available() const { return fd_ >= 0; }
  uint64_t Read() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0;
    return v;
  }

 private:
  int fd_ = -1;
};

// Reports instructions per iteration as the counter "instr" (single-threaded runs only).
class InstructionReport {
 public:
  explicit InstructionReport(benchmark::State& state) : state_(state) {}
  void Start() { start_ = counter_.Read(); }
  ~InstructionReport() {
    if (!counter_.Available() || state_.threads() != 1 || state_.iterations() == 0) return;
    state_.counters["instr"] =
        static_cast<double>(counter_.Read() - start_) / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  InstructionCounter counter_;
  uint64_t start_ = 0;
};

// Peak resident set size of the process in KiB (VmHWM), and a reset of that mark.
inline int64_t PeakRssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

inline void ResetPeakRss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace vigil_bench
