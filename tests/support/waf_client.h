// A web-server module's side of the WAF socket: length-prefixed frames (type byte, 32-bit
// big-endian length, payload), the request frame, the daemon's answer, and for a passed request
// the log frame on the same connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/msgmodsec/message.h"

namespace vigil::e2e {

// A connected Unix stream socket whose reads give up after recv_timeout; -1 on failure.
int ConnectUnix(const std::string& path,
                std::chrono::seconds recv_timeout = std::chrono::seconds(10));
// One frame: type 0 carries a RequestPhase, type 1 a LogPhase.
std::string WafFrame(uint8_t type, std::string_view payload);
// Reads exactly n bytes (retrying interrupted reads); false on end of stream, error or time-out.
bool ReadFull(int fd, char* buf, size_t n);
// Reads one answer frame (4-byte length and a Response); nothing when it is missing or broken.
std::optional<msgmodsec::Response> ReadResponse(int fd);

class WafClient {
 public:
  explicit WafClient(const std::string& socket_path) : fd_(ConnectUnix(socket_path)) {}
  ~WafClient();
  WafClient(const WafClient&) = delete;
  WafClient& operator=(const WafClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends the request frame and reads the answer.
  std::optional<msgmodsec::Response> Send(const msgmodsec::RequestPhase& request);
  // Sends the log frame of a passed request.
  bool SendLog(const msgmodsec::LogPhase& log);

 private:
  bool SendFrame(uint8_t type, const std::string& payload);
  int fd_ = -1;
};

// A browser-like GET for site.test from 203.0.113.10 as a connector module sends it, with no
// location (the rule engine applies).
msgmodsec::RequestPhase Request(const std::string& id, const std::string& unparsed_uri,
                                const std::string& user_agent = "Mozilla/5.0");

}  // namespace vigil::e2e
