#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/error.h"

// The daemon's process-wide logging engine: the leveled error log, the access log, and the
// sampled forwarding of ERROR and FATAL messages to the remote error reporter. Usable before
// LogInitialize (both logs then go to standard output at INFO).
namespace vigil::logging {

enum class Level : uint32_t { kFatal = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

namespace detail {
extern std::atomic<uint32_t> g_level;
void Write(Level level, std::string_view format, std::string_view text);
void WriteAccess(std::string_view real_ip, std::string_view host, std::string_view uri,
                 std::string_view ua, std::string_view accept, std::string_view text);
}  // namespace detail

// Whether a message of this level is written now; a dropped message costs this check only.
inline bool Enabled(Level level) {
  return static_cast<uint32_t>(level) <= detail::g_level.load(std::memory_order_relaxed);
}

// A line formatted by a package that cannot reach this engine, with the constant format it came
// from (repeated errors are sampled by it).
inline void LogFormatted(Level level, std::string_view format, std::string_view text) {
  if (Enabled(level)) detail::Write(level, format, text);
}

template <typename... Args>
void LogMsg(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  const fmt::string_view fs = f;
  detail::Write(level, std::string_view(fs.data(), fs.size()),
                fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogFatal(fmt::format_string<Args...> f, Args&&... args) {
  LogMsg(Level::kFatal, f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  LogMsg(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarning(fmt::format_string<Args...> f, Args&&... args) {
  LogMsg(Level::kWarning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  LogMsg(Level::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
  LogMsg(Level::kDebug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogTrace(fmt::format_string<Args...> f, Args&&... args) {
  LogMsg(Level::kTrace, f, std::forward<Args>(args)...);
}

// One access-log line for a request; no level applies. `Request` is any view with the accessors
// of the request wrapper (GetRealIp, GetHost, GetUri, GetUa, GetHeaderValue).
template <typename Request, typename... Args>
void LogRequest(const Request& req, fmt::format_string<Args...> f, Args&&... args) {
  detail::WriteAccess(req.GetRealIp(), req.GetHost(), req.GetUri(), req.GetUa(),
                      req.GetHeaderValue("accept"),
                      fmt::format(f, std::forward<Args>(args)...));
}

// Writes "<text>, error '<err>'." and a line break to standard error. A failing standard error
// is ignored: losing a diagnostic must never take the daemon down.
void LogPerror(std::string_view text, std::string_view err);
inline void LogPerror(std::string_view text, const Error& err) { LogPerror(text, err.text()); }

// Configures the engine once at start: the level (empty: $KVZ_LOG_LEVEL), standard output or
// the two files (created 0600, appended; a missing directory is created 0755, one level only).
Status LogInitialize(std::string_view level_name, bool to_stdout, const std::string& access_log,
                     const std::string& errors_log);
Status LogSetLevel(std::string_view name);
Level LogGetLevel();
// Upper-case name of a level ("WARNING").
std::string_view LevelName(Level level);
// The level names in lower case, sorted and joined by "|".
std::string LogLevelNames();
// Parses a level name in any case.
Result<Level> ParseLevel(std::string_view name);
// Raises the level to DEBUG and returns the function that restores the previous level.
std::function<void()> LogTemporaryEnableDebug();
// Reopens both files (after log rotation); a no-op on standard output.
Status LogReopenFiles();

// Configures the remote error reporter for a pass: enabled only with a non-empty address,
// ERROR_REPORTING.enable in the agent configuration and a registered server identity.
Status LogSetupSentry(const std::string& dsn, const std::string& agent_config_path,
                      const std::string& release);
// Waits at most five seconds for queued remote reports to be delivered.
void LogShutdown();
// Runs a thread body; an exception that escapes it is logged as FATAL "Unexpected error
// occurred: <what>.", the remote reports are flushed, and the process terminates.
void RunWithPanicHandler(const std::function<void()>& body);

// The local time stamp of log lines: "Jan _2 15:04:05.000000".
void AppendTimestamp(std::string& out, int64_t unix_micros);

// Test hooks: the identity file read by the remote reporter, and where the reporter's clock
// comes from.
void SetServerIdentityPathForTest(std::string path);
// Test hook: how often a log file is checked for having been deleted (default one second).
void SetFileCheckIntervalForTest(std::chrono::nanoseconds interval);

}  // namespace vigil::logging
