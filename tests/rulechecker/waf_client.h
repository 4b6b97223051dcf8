#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "internal/msgmodsec/message.h"

// A web-server module's side of one WAF-socket exchange: the request frame, the answer, and for a
// passed request the log frame on the same connection.
namespace vigil::rulechecker_test {

class WafClient {
 public:
  explicit WafClient(const std::string& socket_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~WafClient() {
    if (fd_ >= 0) close(fd_);
  }
  WafClient(const WafClient&) = delete;
  WafClient& operator=(const WafClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  std::optional<msgmodsec::Response> Send(const msgmodsec::RequestPhase& request) {
    if (!SendFrame(0, request.Marshal())) return std::nullopt;
    unsigned char head[4];
    if (!ReadN(reinterpret_cast<char*>(head), 4)) return std::nullopt;
    const size_t len = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) |
                       size_t{head[3]};
    std::string payload(len, '\0');
    if (!ReadN(payload.data(), len)) return std::nullopt;
    msgmodsec::Response r;
    if (!r.Unmarshal(payload)) return std::nullopt;
    return r;
  }

  bool SendLog(const msgmodsec::LogPhase& log) { return SendFrame(1, log.Marshal()); }

 private:
  bool SendFrame(uint8_t type, const std::string& payload) {
    if (fd_ < 0) return false;
    std::string frame{static_cast<char>(type), static_cast<char>(payload.size() >> 24),
                      static_cast<char>(payload.size() >> 16),
                      static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
    frame += payload;
    size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = write(fd_, frame.data() + off, frame.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadN(char* buf, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd_, buf, n);
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
};

// A browser-like GET as a connector module sends it.
inline msgmodsec::RequestPhase Request(const std::string& id, const std::string& unparsed_uri,
                                       const std::string& user_agent = "Mozilla/5.0") {
  msgmodsec::RequestPhase r;
  r.id = id;
  r.server_name = "site.test";
  r.client_address = "203.0.113.10";
  r.client_port = 50000;
  r.server_address = "127.0.0.1";
  r.server_port = 80;
  r.http_version = "HTTP/1.1";
  r.method = "GET";
  r.unparsed_uri = unparsed_uri;
  r.scheme = "http";
  r.headers = {{"Host", "site.test"}, {"User-Agent", user_agent}, {"Accept", "text/html"}};
  r.body = "";
  r.uri = unparsed_uri.substr(0, unparsed_uri.find('?'));
  r.filename = "/var/www/site" + r.uri;
  r.location_name = "";  // no location: the rule engine applies
  return r;
}

}  // namespace vigil::rulechecker_test
