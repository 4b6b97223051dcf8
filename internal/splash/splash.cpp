#include "internal/splash/splash.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace vigil::splash {

namespace {

constexpr std::array<std::pair<int32_t, int32_t>, 14> kKnownPorts{{
    {80, 80},
    {443, 443},
    {8086, 8086},
    {52223, 443},
    {52224, 80},
    {52227, 2087},
    {52228, 2086},
    {52229, 2083},
    {52230, 2082},
    {52231, 2096},
    {52232, 2095},
    {52233, 8443},
    {52234, 8880},
    {52235, 2222},
}};

struct ReportingCounter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t running = 0;
};
ReportingCounter& Reporting() {
  static auto* counter = new ReportingCounter();  // process-wide, never destroyed
  return *counter;
}

// Never challenges: no valid cookie, no check requests, and no page to serve.
class PlaceholderComponent final : public Component {
 public:
  bool CheckCookie(const wraps::WrappedRequest&) override { return false; }
  bool IsCheckRequest(const wraps::WrappedRequest&) override { return false; }
  std::string CheckRequestTarget(const wraps::WrappedRequest&) override { return {}; }
  ProcessResult Process(const wraps::WrappedRequest&, bool, int64_t) override {
    return {{}, Error("challenge page is not available")};
  }
};

}  // namespace

bool IsKnownPort(int32_t port) { return PublicPort(port).has_value(); }

std::optional<int32_t> PublicPort(int32_t port) {
  for (const auto& [listen, pub] : kKnownPorts) {
    if (listen == port) return pub;
  }
  return std::nullopt;
}

void ReportingTaskStarted() {
  auto& r = Reporting();
  std::lock_guard lock(r.mu);
  ++r.running;
}

void ReportingTaskDone() {
  auto& r = Reporting();
  std::lock_guard lock(r.mu);
  if (--r.running == 0) r.cv.notify_all();
}

void WaitReportingTasks() {
  auto& r = Reporting();
  std::unique_lock lock(r.mu);
  r.cv.wait(lock, [&] { return r.running <= 0; });
}

std::shared_ptr<Component> Default() {
  static const auto component = std::make_shared<PlaceholderComponent>();
  return component;
}

}  // namespace vigil::splash
