#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/cnotifier/config.h"
#include "pkg/base/error.h"

// Queues captcha outcomes and sends them in batches to the product's messaging service.
namespace vigil::cnotifier {

// Validates the pass's settings and stores them process-wide.
Status Init(const CaptchaNotifierConfig& config);
// Starts a sender thread when none is running.
void Start();
// When a sender runs: sends the queued events once (a failed final batch is lost), then stops
// and joins that sender.
void Stop();
// Appends an event; the oldest is dropped when 10000 are queued.
void AddCaptchaEvent(const std::string& ip, const std::string& event);

// One queued event (method "CAPTCHA", user id forty "0", plugin "captcha").
struct CaptchaEvent {
  int32_t timestamp = 0;
  std::string ip;
  std::string event;
  friend bool operator==(const CaptchaEvent&, const CaptchaEvent&) = default;
};

// Seams for tests.
namespace testing {
// Trusts the certificates in this file for the messaging service (empty: the system's).
void SetCaBundle(std::string path);
// The clock of new events (system time when empty).
void SetClock(std::function<int64_t()> now_unix);
std::vector<CaptchaEvent> Queued();
void ClearQueue();
// Puts a batch that failed to send back behind the queue.
void PushEvents(std::vector<CaptchaEvent> batch);
}  // namespace testing

}  // namespace vigil::cnotifier
