#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/dos_processor/captcha_defender/config.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/error.h"

// Detects captcha floods: too many challenge pages shown to one client within a time frame.
namespace vigil::captcha_defender {

// The process-wide history from client IP to the times (Unix seconds, oldest first) of its
// captcha requests, kept across passes.
class EventStorage {
 public:
  EventStorage();
  void Add(const std::string& ip, int64_t t);
  // Appends `now`, keeps the times at or after `threshold`; a count above `max` forgets the IP.
  std::pair<int64_t, bool> AddAndProcess(const std::string& ip, int64_t now, int64_t threshold,
                                         int64_t max);
  // Forgets every IP whose newest time is before `threshold`.
  void CleanupExpired(int64_t threshold);
  void Delete(const std::string& ip);
  std::pair<std::vector<int64_t>, bool> TimeEventList(const std::string& ip) const;
  void Update(const std::string& ip, std::vector<int64_t> times);
  size_t Size() const;

 private:
  // Client IPs come from requests: the table's hash takes a per-process seed.
  struct Hash {
    size_t seed;
    size_t operator()(const std::string& s) const;
  };
  using Map = std::unordered_map<std::string, std::vector<int64_t>, Hash>;
  mutable std::shared_mutex mu_;
  Map events_;
};

class ICaptchaDefender {
 public:
  virtual ~ICaptchaDefender() = default;
  // Counts a non-AJAX captcha request of the real IP; alerts the agent when the IP exceeds the
  // maximum within the time frame. True for a counted request.
  virtual Result<bool> IsAttack(const wraps::WrappedRequest& request) = 0;
};

using SendAlertFn = std::function<Status(const std::string& socket_path, std::string_view bytes)>;

// One alert line to the agent's socket: connect and write within five seconds.
Status SendAlert(const std::string& socket_path, std::string_view bytes);
// The alert line: compact JSON and a line feed.
std::string ComposeJsonAlert(std::string_view ip, int64_t count, int64_t ttl, int64_t now);

std::shared_ptr<ICaptchaDefender> NewCaptchaDefender(const Config& config,
                                                     std::shared_ptr<EventStorage> storage);
// The same with the alert sender and the clock replaced (tests).
std::shared_ptr<ICaptchaDefender> NewCaptchaDefenderWith(const Config& config,
                                                         std::shared_ptr<EventStorage> storage,
                                                         SendAlertFn send_alert,
                                                         std::function<int64_t()> now_unix);

}  // namespace vigil::captcha_defender
