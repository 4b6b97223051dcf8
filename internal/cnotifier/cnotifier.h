#pragma once

#include <string>

#include "internal/cnotifier/config.h"
#include "pkg/base/error.h"

// Queues captcha outcomes and sends them to the product's messaging service.
namespace vigil::cnotifier {

// Validates and stores the pass's settings process-wide.
Status Init(const CaptchaNotifierConfig& config);
// Starts the sender thread when it is not running.
void Start();
// Sends the queued events once, then stops the sender thread.
void Stop();
// Appends an event; the oldest is dropped when 10000 are queued.
void AddCaptchaEvent(const std::string& ip, const std::string& event);

}  // namespace vigil::cnotifier
