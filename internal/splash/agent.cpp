// Challenge outcomes for the security agent's event socket.
#include <system_error>
#include <thread>

#include "internal/kvqparcel/kvqparcel.h"
#include "internal/splash/splash.h"
#include "pkg/unixsock/unixsock.h"

namespace vigil::splash {

void SendToAgent(const std::string& ip, const std::string& socket_path, Outcome outcome,
                 std::chrono::milliseconds connect_timeout) {
  kvqparcel::SendInfo m;
  m.method = kvqparcel::SendInfo::Method::EDGEVEIL;
  m.ip = ip;
  m.timestamp = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  m.edgev.emplace().captcha =
      outcome == Outcome::kPassed ? kvqparcel::Captcha::PASSED : kvqparcel::Captcha::FAILED;
  auto frame = kvqparcel::Frame(m);
  if (!frame) return;
  auto conn = unixsock::Conn::Dial(socket_path, connect_timeout);
  if (!conn) return;
  (void)conn->SetWriteDeadline(unixsock::Clock::now() + std::chrono::seconds(5));
  (void)conn->WriteOnce(*frame);
}

void NotifyAgent(const std::string& ip, const std::string& socket_path, Outcome outcome) {
  // Counted before the thread exists, so that a stopping request server waits for it.
  ReportingTaskStarted();
  try {
    std::thread([ip, socket_path, outcome] {
      SendToAgent(ip, socket_path, outcome);
      ReportingTaskDone();
    }).detach();
  } catch (const std::system_error&) {
    ReportingTaskDone();
  }
}

}  // namespace vigil::splash
