/*
 * Passes the process's statistics reports to whichever collector is installed at that moment. The
 * installed collector sits behind one atomic pointer: Init and Stop swap it and then stop the
 * collector they took out, while the reporting functions only load it. Init has to succeed before
 * the first report, because a report that finds no collector ends the process.
 */
#include "internal/stat/stat.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/stat/collector.h"

namespace vigil::stat {

namespace {

// The installed collector. Collectors are never freed: a request thread may still hold the
// pointer it loaded when the collector is replaced.
std::atomic<StatCollector*> g_collector{nullptr};

std::mutex& KeepMutex() {
  static std::mutex mu;
  return mu;
}

// Keeps every collector ever installed reachable for the life of the process.
StatCollector* Keep(std::unique_ptr<StatCollector> c) {
  // The vector itself is allocated and never deleted, so no static destructor frees the collectors
  // while threads are still reporting during exit.
  static auto* kept = new std::vector<std::unique_ptr<StatCollector>>();
  std::lock_guard lock(KeepMutex());
  kept->push_back(std::move(c));
  return kept->back().get();
}

StatCollector& Installed() {
  // Acquire pairs with the release half of the exchange in Init and Stop, so a thread that sees
  // the new pointer also sees the fully built collector behind it.
  StatCollector* c = g_collector.load(std::memory_order_acquire);
  if (c == nullptr) [[unlikely]] {
    // The main loop installs the collector before anything that reports starts.
    logging::LogError("stats: collector is not initialized");
    // abort runs no exit handlers, so logging is shut down first.
    logging::LogShutdown();
    std::abort();
  }
  return *c;
}

}  // namespace

// Both checks come before anything is built, so a refused configuration leaves the current
// collector installed and running.
Status Init(const Config& config) {
  if (config.StatSendUrl.empty()) return Fail("stat send URL is required");
  if (config.TokenPath.empty()) return Fail("token path is required");
  StatCollector* c = Keep(std::make_unique<ApiStatCollector>(config));
  StatCollector* old = g_collector.exchange(c, std::memory_order_acq_rel);
  // The new collector is already installed here, so reports that load the pointer from now on miss
  // the old one, which is stopped last.
  c->Run();
  if (old != nullptr) old->Stop();
  return {};
}

void Stop() {
  StatCollector* c = Keep(std::make_unique<NoOpCollector>());
  StatCollector* old = g_collector.exchange(c, std::memory_order_acq_rel);
  if (old != nullptr) old->Stop();
}

// The test keeps ownership of `c`: it does not go through Keep, and the collector it displaces is
// not stopped.
void InstallForTest(StatCollector* c) { g_collector.store(c, std::memory_order_release); }

// Leaves no collector installed, so a report made before the next install aborts the process.
void ResetForTest() {
  StatCollector* old = g_collector.exchange(nullptr);
  if (old != nullptr) old->Stop();
}

void SetNetworkDelay(std::chrono::nanoseconds d, bool success) {
  Installed().SetNetworkDelay(d, success);
}
void SetVerdictDelay(std::chrono::nanoseconds d, bool success) {
  Installed().SetVerdictDelay(d, success);
}
void SetTessarkProcessRequestDelay(std::chrono::nanoseconds d, bool success) {
  Installed().SetTessarkProcessRequestDelay(d, success);
}
void SetTessarkProcessLogDelay(std::chrono::nanoseconds d, bool success) {
  Installed().SetTessarkProcessLogDelay(d, success);
}
void SetL7ProtMatchDelay(std::chrono::nanoseconds d, bool success) {
  Installed().SetL7ProtMatchDelay(d, success);
}
void SetYamlEvaluateDelay(std::chrono::nanoseconds d) { Installed().SetYamlEvaluateDelay(d); }
void AddUamTriggered() { Installed().AddUamTriggered(); }
void AddL7ProtTriggered() { Installed().AddL7ProtTriggered(); }
void SetUamEnabled(bool enabled) { Installed().SetUamEnabled(enabled); }
void SetL7ProtEnabled(bool enabled) { Installed().SetL7ProtEnabled(enabled); }

}  // namespace vigil::stat
