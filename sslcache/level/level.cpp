/*
 * Keeps the threshold in an atomic and the writer, prefix switch and clock behind one mutex. Print
 * builds a complete line and writes it under that mutex, so concurrent messages do not interleave;
 * Fatal goes through Print and then exits.
 */
#include "sslcache/level/level.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace sslcache::level {

namespace {

// Relaxed order is enough because no other data is published through the threshold.
std::atomic<int32_t> g_threshold{kInfo};

struct ProcessLog {
  std::mutex mu;
  fsys::Writer* out = nullptr;
  bool prefix = true;
  std::function<std::chrono::system_clock::time_point()> now;
};

ProcessLog& Log() {
  static auto* log = new ProcessLog();  // never destroyed: any thread may log until exit
  return *log;
}

std::string Prefix(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  tm lt{};
  localtime_r(&t, &lt);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", lt.tm_year + 1900, lt.tm_mon + 1,
                     lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

}  // namespace

void SetLevel(int32_t level) { g_threshold.store(level, std::memory_order_relaxed); }
int32_t GetLevel() { return g_threshold.load(std::memory_order_relaxed); }

void SetOutput(fsys::Writer* out) {
  std::lock_guard lock(Log().mu);
  Log().out = out;
}

// The lock covers only the lookup; writes through the returned reference are not serialized with
// Print.
fsys::Writer& Output() {
  std::lock_guard lock(Log().mu);
  return Log().out != nullptr ? *Log().out : fsys::Stderr();
}

void SetPrefix(bool on) {
  std::lock_guard lock(Log().mu);
  Log().prefix = on;
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(Log().mu);
  Log().now = std::move(now);
}

void Print(std::string_view message) {
  ProcessLog& log = Log();
  std::lock_guard lock(log.mu);
  std::string line;
  // The clock runs with the mutex held, so it must not log or it would deadlock.
  if (log.prefix) line = Prefix(log.now ? log.now() : std::chrono::system_clock::now());
  line.append(message);
  // An empty message without prefix still yields a bare line feed.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // A line that cannot be written has nowhere else to go.
  (void)(log.out != nullptr ? *log.out : fsys::Stderr()).Write(line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace sslcache::level
