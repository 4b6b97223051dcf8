#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/conn_agent/conn_agent.h"

// The unified access log: one syslog-style line per blocking, whitelisting or challenge decision.
namespace vigil::ual {

using Now = std::function<std::chrono::system_clock::time_point()>;

class Ual {
 public:
  // Reads the host name once; fails only when it cannot be read.
  static Result<std::unique_ptr<Ual>> New(std::string tag, conn_agent::Writer* writer);
  // For tests: a fixed host name and clock.
  static std::unique_ptr<Ual> NewWith(std::string tag, conn_agent::Writer* writer, std::string host,
                                      Now now);

  // Builds one line and hands it to the writer; returns the writer's error.
  Status Log(std::string_view ip, std::string_view verdict);
  // The line for one decision at one time (local time zone).
  std::string Format(std::string_view ip, std::string_view verdict,
                     std::chrono::system_clock::time_point t) const;

 private:
  Ual(std::string tag, conn_agent::Writer* writer, std::string host, Now now)
      : tag_(std::move(tag)), host_(std::move(host)), writer_(writer), now_(std::move(now)) {}
  int pr_ = 190;
  std::string tag_;
  std::string host_;
  conn_agent::Writer* writer_;
  Now now_;
};

// Removes bytes below 0x20 and 0x7F.
std::string StripControl(std::string_view s);

}  // namespace vigil::ual
