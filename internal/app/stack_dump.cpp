/*
 * Collects thread stacks by sending each listed thread a real-time signal whose handler writes a
 * backtrace into a shared slot array. The calling thread lists /proc/self/task, signals every id
 * found, its own included, polls the slots for up to one second and turns the finished ones into
 * text. A static mutex admits one dump at a time, because the slots and counters are global.
 * Handler and collector meet through g_collecting, g_next and the done flag of each slot.
 */
#include "internal/app/stack_dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace vigil::app {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxThreads = 1024;

struct Slot {
  pid_t tid = 0;
  int frames = 0;
  void* pcs[kMaxFrames];
  // Stored last, with release order, so a reader that sees true also sees the tid and frames
  // written before it.
  std::atomic<bool> done{false};
};

// Never freed, so a handler that runs while the process exits still finds the array.
std::array<Slot, kMaxThreads>* g_slots = new std::array<Slot, kMaxThreads>();
std::atomic<size_t> g_next{0};
std::atomic<bool> g_collecting{false};

// A function and not a constant, because SIGRTMIN is a run-time value in glibc.
int DumpSignal() { return SIGRTMIN + 3; }

void OnDumpSignal(int) {
  // The interrupted code may be about to read errno, so the handler must leave it as it was.
  int saved = errno;
  if (g_collecting.load(std::memory_order_acquire)) {
    // The atomic increment gives each thread its own slot without a lock; threads past the 1024th
    // record nothing.
    size_t i = g_next.fetch_add(1, std::memory_order_acq_rel);
    if (i < kMaxThreads) {
      Slot& s = (*g_slots)[i];
      s.tid = static_cast<pid_t>(::syscall(SYS_gettid));
      s.frames = ::backtrace(s.pcs, kMaxFrames);
      s.done.store(true, std::memory_order_release);
    }
  }
  errno = saved;
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder lazily; do that here, not inside a signal handler.
    void* pcs[2];
    ::backtrace(pcs, 2);
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(DumpSignal(), &sa, nullptr);
  });
}

std::string ThreadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string DumpAllThreadStacks(size_t max_bytes) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  InstallOnce();

  for (auto& s : *g_slots) s.done.store(false);
  g_next.store(0);
  g_collecting.store(true, std::memory_order_release);

  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  pid_t pid = ::getpid();
  size_t sent = 0;
  for (pid_t t : tids) {
    // The signal fails for a thread that has exited since the listing, and such a thread is not
    // waited for.
    if (::syscall(SYS_tgkill, pid, t, DumpSignal()) == 0) ++sent;
  }
  // Threads blocked with the signal masked never answer: wait a bounded time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = std::min(g_next.load(), kMaxThreads);
    size_t done = 0;
    for (size_t i = 0; i < n; ++i) done += (*g_slots)[i].done.load() ? 1 : 0;
    if (done >= std::min(sent, kMaxThreads)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  g_collecting.store(false, std::memory_order_release);

  std::string out;
  size_t n = std::min(g_next.load(), kMaxThreads);
  for (size_t i = 0; i < n; ++i) {
    Slot& s = (*g_slots)[i];
    if (!s.done.load()) continue;
    out += fmt::format("thread {} [{}]:\n", s.tid, ThreadName(s.tid));
    // The result is one malloc block that also holds the strings, so a single free releases it
    // all; on null the raw addresses are printed.
    char** syms = ::backtrace_symbols(s.pcs, s.frames);
    // Skip the handler's own frames (the handler and the signal trampoline).
    for (int f = 2; f < s.frames; ++f) {
      out += "    ";
      out += syms != nullptr ? syms[f] : fmt::format("{}", s.pcs[f]);
      out += '\n';
    }
    std::free(syms);
    out += '\n';
    // The text may pass the limit by part of one thread's stack, which the resize below cuts off.
    if (out.size() >= max_bytes) break;
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace vigil::app
