#include "internal/protocol/frames.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/protocol/socket_io.h"

namespace vigil::protocol {

namespace {

constexpr std::string_view kAgentHeaderTooSmall = "agentproto: header too small";
constexpr std::string_view kAgentSizeMismatch = "agentproto: message size mismatch";

bool IsBreakCause(const Error& cause) {
  const int e = cause.Errno();
  return cause.Is(ErrorKind::kEOF) || cause.Is(ErrorKind::kCanceled) || e == ECONNRESET ||
         e == EPIPE;
}

// Reports a failed socket operation in the codec's words: a vanished peer as its client break,
// anything else (a passed deadline included) as "<prefix>, <op> failed; <cause>".
Error OpFailure(std::string_view break_text, std::string_view prefix, std::string_view op,
                const Error& cause) {
  if (IsBreakCause(cause)) {
    return Error::WrapText(fmt::format("{}; {} failed: {}", break_text, op, cause.text()),
                           Error(std::string(break_text), ErrorKind::kClientBreak));
  }
  return Error::WrapText(fmt::format("{}, {} failed; {}", prefix, op, cause.text()), cause);
}

Error EofError() { return Error("EOF", ErrorKind::kEOF); }

}  // namespace

bool IsClientBreak(const Error& e) { return e.Is(ErrorKind::kClientBreak); }

Result<WafFrame> ProtocolCodec::Read(const CancelToken* cancel, int fd) const {
  const auto deadline = Clock::now() + read_deadline;
  unsigned char header[5];
  auto n = ReadSome(fd, reinterpret_cast<char*>(header), sizeof header, deadline, cancel);
  if (!n) return Fail(OpFailure(kWafClientBreak, "wafproto", "read header", n.error()));
  if (*n == 0) return Fail(OpFailure(kWafClientBreak, "wafproto", "read header", EofError()));
  if (*n < sizeof header) return Fail("wafproto: header, number of read bytes too small, exit");

  WafFrame frame;
  frame.type = header[0];
  const uint32_t len = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                       (uint32_t{header[3]} << 8) | uint32_t{header[4]};
  if (len > kMaxWafMessage) {
    return Fail(
        Error::WrapText(fmt::format("{}: length={}, max={}", kWafTooLarge, len, kMaxWafMessage),
                        Error(std::string(kWafTooLarge), ErrorKind::kFrameTooLarge)));
  }
  if (len == 0) return frame;
  // The payload may arrive in several pieces (large inline bodies): collect it until the deadline.
  auto st = ReadFull(fd, frame.payload, len, deadline, cancel, nullptr);
  if (!st) return Fail(OpFailure(kWafClientBreak, "wafproto", "read", st.error()));
  if (frame.payload.size() != len) {
    return Fail("wafproto: message, number of bytes actually read does not match to header");
  }
  return frame;
}

std::string ProtocolCodec::Frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  const auto len = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.append(payload);
  return out;
}

Status ProtocolCodec::Write(const CancelToken* cancel, int fd, std::string_view payload) const {
  auto st = WriteAll(fd, Frame(payload), cancel);
  if (!st) return Fail(OpFailure(kWafClientBreak, "wafproto", "write", st.error()));
  return {};
}

Result<std::string> AgentCodec::Read(const CancelToken* cancel, int fd) const {
  const auto deadline = Clock::now() + read_deadline;
  unsigned char header[2];
  auto n = ReadSome(fd, reinterpret_cast<char*>(header), sizeof header, deadline, cancel);
  if (!n) return Fail(OpFailure(kAgentClientBreak, "agentproto", "read header", n.error()));
  if (*n == 0) return Fail(OpFailure(kAgentClientBreak, "agentproto", "read header", EofError()));
  if (*n < sizeof header) {
    return Fail(Error::WrapText(fmt::format("{}: got {} bytes", kAgentHeaderTooSmall, *n),
                                Error(std::string(kAgentHeaderTooSmall))));
  }
  const size_t len = (size_t{header[0]} << 8) | header[1];
  std::string payload;
  if (len == 0) return payload;
  auto st = ReadFull(fd, payload, len, deadline, cancel, nullptr);
  if (!st) return Fail(OpFailure(kAgentClientBreak, "agentproto", "read message", st.error()));
  if (payload.size() != len) {
    return Fail(Error::WrapText(
        fmt::format("{}: expected {}, got {}", kAgentSizeMismatch, len, payload.size()),
        Error(std::string(kAgentSizeMismatch))));
  }
  return payload;
}

Status AgentCodec::Write(const CancelToken* cancel, int fd, std::string_view payload) const {
  if (payload.size() > kMaxAgentMessage) {
    return Failf("agentproto: write message: message too large: {} bytes, max {}", payload.size(),
                 kMaxAgentMessage);
  }
  std::string frame;
  frame.reserve(2 + payload.size());
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size()));
  frame.append(payload);
  auto st = WriteAll(fd, frame, cancel);
  if (!st) return Fail(Error::Wrap("agentproto: write message", st.error()));
  return {};
}

Result<int> MakeSocketListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Path("bind", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Op("socket", errno));
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    return Fail(Error::Path(op, path, err));
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return fail("bind", errno);
  }
  // Web-server workers run as their own users: any local user may connect.
  if (chmod(path.c_str(), 0666) < 0) return fail("chmod", errno);
  if (listen(fd, 4096) < 0) return fail("listen", errno);
  return fd;
}

}  // namespace vigil::protocol
