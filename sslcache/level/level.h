#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sslcache/fsys/fsys.h"

// The certificate cache builder's one process-wide line log and its level threshold. Every
// message becomes one line ("2024/03/05 07:08:09 " prefix unless switched off, a line feed added
// when missing) on the current output, standard error by default. The leveled calls drop their
// message, before formatting it, when the threshold is above their level.
namespace sslcache::level {

inline constexpr int32_t kTrace = -2;
inline constexpr int32_t kDebug = -1;
inline constexpr int32_t kInfo = 0;
inline constexpr int32_t kError = 1;

void SetLevel(int32_t level);
int32_t GetLevel();
inline bool Enabled(int32_t level) { return GetLevel() <= level; }

// Where lines go; nullptr restores standard error. The writer must outlive its use.
void SetOutput(fsys::Writer* out);
// The current output ("the process log's writer"), for callers that write to it directly.
fsys::Writer& Output();
// The date and time prefix, on by default.
void SetPrefix(bool on);
// For tests: the clock of the prefix.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);

// Writes one line, whatever the threshold.
void Print(std::string_view message);
// Writes one line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

inline void PrintWithLevel(int32_t level, std::string_view message) {
  if (Enabled(level)) Print(message);
}
template <typename... Args>
void PrintfWithLevel(int32_t level, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(level)) Print(fmt::format(f, std::forward<Args>(args)...));
}

inline void Info(std::string_view message) { PrintWithLevel(kInfo, message); }
inline void Error(std::string_view message) { PrintWithLevel(kError, message); }
template <typename... Args>
void Tracef(fmt::format_string<Args...> f, Args&&... args) {
  PrintfWithLevel(kTrace, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  PrintfWithLevel(kDebug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  PrintfWithLevel(kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  PrintfWithLevel(kError, f, std::forward<Args>(args)...);
}

}  // namespace sslcache::level
