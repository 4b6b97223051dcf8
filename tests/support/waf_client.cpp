/*
 * Plays the client of the WAF socket: connects, writes a request as one frame and blocks until the
 * answer has been read whole or has failed. Requests and logs share one framing and one send loop,
 * on a descriptor that WafClient owns and closes. Failures come back as false or an empty
 * optional, and a failed connect shows up the same way at the first send. After a broken exchange
 * the stream may stand in the middle of a frame, so a new client is needed.
 */
#include "tests/support/waf_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vigil::e2e {

int ConnectUnix(const std::string& path, std::chrono::seconds recv_timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(recv_timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string WafFrame(uint8_t type, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  // The length counts the payload only, not the five header bytes: 258 bytes give the length bytes
  // 0, 0, 1, 2.
  std::string f{static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                static_cast<char>(n >> 8), static_cast<char>(n)};
  f += payload;
  return f;
}

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;  // a child process of the test may signal its end
    // Zero is the end of the stream; a receive time-out arrives as a negative result with EAGAIN.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<msgmodsec::Response> ReadResponse(int fd) {
  unsigned char h[4];
  if (!ReadFull(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  // Answers carry no type byte, unlike the frames sent. Widening to size_t before the shift keeps
  // a high first byte out of the sign bit of int.
  const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  std::string payload(len, '\0');
  if (!ReadFull(fd, payload.data(), len)) return std::nullopt;
  msgmodsec::Response r;
  if (!r.Unmarshal(payload)) return std::nullopt;
  return r;
}

WafClient::~WafClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<msgmodsec::Response> WafClient::Send(const msgmodsec::RequestPhase& request) {
  if (!SendFrame(0, request.Marshal())) return std::nullopt;
  return ReadResponse(fd_);
}

bool WafClient::SendLog(const msgmodsec::LogPhase& log) { return SendFrame(1, log.Marshal()); }

bool WafClient::SendFrame(uint8_t type, const std::string& payload) {
  if (fd_ < 0) return false;
  const std::string frame = WafFrame(type, payload);
  size_t off = 0;
  while (off < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program. One send may take only part of the frame, hence the offset.
    const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

msgmodsec::RequestPhase Request(const std::string& id, const std::string& unparsed_uri,
                                const std::string& user_agent) {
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
  // The path without its query: "/a?b=1" gives "/a". Without a question mark find returns npos and
  // the whole target is kept.
  r.uri = unparsed_uri.substr(0, unparsed_uri.find('?'));
  r.filename = "/var/www/site" + r.uri;
  r.location_name = "";  // no location: the rule engine applies
  return r;
}

}  // namespace vigil::e2e
