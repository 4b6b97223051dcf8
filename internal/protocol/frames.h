#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/protocol/cancel.h"
#include "pkg/base/error.h"

// Frames of the two request sockets and the listening sockets they are served on.
//
// WAF socket, client to daemon: 1 type byte, 4-byte big-endian length (at most 256 MiB), the
// message. Daemon to client: 4-byte big-endian length, the encoded Response.
// IP-category socket, both directions: 2-byte big-endian length, the message.
namespace vigil::protocol {

inline constexpr uint32_t kMaxWafMessage = 268435456;
inline constexpr size_t kMaxAgentMessage = 65535;
// Each read of a frame must end within this time from its start.
inline constexpr std::chrono::milliseconds kReadDeadline{2100};
// The web-server connectors wait this long for the answer to a request they sent, then let it
// through unchecked.
inline constexpr std::chrono::milliseconds kAnswerDeadline{2000};

inline constexpr std::string_view kWafClientBreak = "wafproto: client break connection, exit";
inline constexpr std::string_view kAgentClientBreak = "agentproto: client break connection, exit";
inline constexpr std::string_view kWafTooLarge =
    "wafproto: header, message length exceeds maximum allowed size";

struct WafFrame {
  std::string payload;
  uint8_t type = 0;
};

// Codec of the WAF socket. Stateless; one instance serves every connection. The connection must
// be a non-blocking stream socket.
class ProtocolCodec {
 public:
  // Reads one request frame within the read deadline. The type is not checked here.
  Result<WafFrame> Read(const CancelToken* cancel, int fd) const;
  // Writes one answer frame; no deadline, only cancellation or a broken peer ends it.
  Status Write(const CancelToken* cancel, int fd, std::string_view payload) const;
  // Builds the answer frame for an already encoded message.
  static std::string Frame(std::string_view payload);

  // Test seam: the read deadline.
  std::chrono::milliseconds read_deadline = kReadDeadline;
};

// Codec of the IP-category socket.
class AgentCodec {
 public:
  Result<std::string> Read(const CancelToken* cancel, int fd) const;
  // A message over 65535 bytes is refused and nothing is written.
  Status Write(const CancelToken* cancel, int fd, std::string_view payload) const;

  std::chrono::milliseconds read_deadline = kReadDeadline;
};

// Reads one frame of either socket from a non-blocking socket as its bytes arrive, so that an
// event loop can wait for the rest without holding a thread; the codecs' Read runs on it too.
// The header comes with one read; the payload is collected until it is complete. The buffer
// grows with the bytes that arrived (never by the announced length at once) and is never
// zero-filled.
class FrameReader {
 public:
  enum class Kind : uint8_t { kWaf, kAgent };
  enum class Step : uint8_t { kMore, kDone, kFailed };

  explicit FrameReader(Kind kind = Kind::kWaf) : kind_(kind) {}
  // Starts a new frame.
  void Reset(Kind kind);

  // Reads what the socket holds now, at most about `budget` payload bytes. kMore: call again
  // once the socket is readable, unless the deadline passes first (then Abort).
  Step Read(int fd, size_t budget = SIZE_MAX);
  // Ends a read that was waiting for bytes: the deadline passed, the wait was cancelled or
  // failed. Always kFailed, with the codec's failure for the operation under way.
  Step Abort(const Error& cause);

  Kind kind() const { return kind_; }
  // Set after kFailed.
  const Error& error() const { return error_; }
  // After kDone: the message and, for WAF frames, the type byte.
  std::string& payload() { return payload_; }
  uint8_t type() const { return type_; }

 private:
  enum class Phase : uint8_t { kHeader, kPayload, kEnd };
  Step Failed(Error e);
  Step ShortPayload();
  Error OpFailure(const Error& cause) const;

  Kind kind_;
  Phase phase_ = Phase::kHeader;
  uint8_t type_ = 0;
  size_t want_ = 0;
  std::string payload_;
  Error error_;
};

// The codecs' failures for a write that did not complete (`cause`: the system error,
// cancellation...), for callers that write frames themselves.
Error WafWriteFailure(const Error& cause);
Error AgentWriteFailure(const Error& cause);
// The frame of the IP-category socket for an encoded message of at most kMaxAgentMessage bytes.
std::string AgentFrame(std::string_view payload);

// Whether the error marks a peer that went away (for either codec).
bool IsClientBreak(const Error& e);

// A Unix stream socket bound to `path`, mode 0666, listening with a backlog of 4096; the
// caller removes an old socket file first. Returns the descriptor (close-on-exec, non-blocking).
Result<int> MakeSocketListener(const std::string& path);

}  // namespace vigil::protocol
