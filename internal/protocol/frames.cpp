/*
 * Turns the bytes of two framed socket protocols into messages and back. Incoming frames pass
 * through one state machine that reads the header, collects the payload and then rests at a
 * finished or failed end; the codecs drive it in a loop that waits for the socket between steps.
 * Outgoing frames are built whole in memory and sent by one helper. Socket failures are reworded
 * on the way out, with a kind that callers can test. A reader serves one frame until Reset.
 */
#include "internal/protocol/frames.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "internal/protocol/socket_io.h"

namespace vigil::protocol {

namespace {

constexpr std::string_view kAgentHeaderTooSmall = "agentproto: header too small";
constexpr std::string_view kAgentSizeMismatch = "agentproto: message size mismatch";

// A cancelled wait counts as a break as well, so cancelling reads yields client breaks. ETIMEDOUT
// is absent, which lets a passed deadline keep its own kind.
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
    // The text names the cause but the wrapped error is a fresh client break, so IsClientBreak
    // holds whatever the cause was. The other branch wraps the cause itself.
    return Error::WrapText(fmt::format("{}; {} failed: {}", break_text, op, cause.text()),
                           Error(std::string(break_text), ErrorKind::kClientBreak));
  }
  return Error::WrapText(fmt::format("{}, {} failed; {}", prefix, op, cause.text()), cause);
}

Error EofError() { return Error("EOF", ErrorKind::kEOF); }

}  // namespace

bool IsClientBreak(const Error& e) { return e.Is(ErrorKind::kClientBreak); }

// --- FrameReader ---------------------------------------------------------------------------------

void FrameReader::Reset(Kind kind) {
  kind_ = kind;
  phase_ = Phase::kHeader;
  type_ = 0;
  want_ = 0;
  payload_.clear();
  // Must be emptied: after the end of a frame, Read tells success from failure by whether this
  // text is empty.
  error_ = Error();
}

// Names the operation from the current phase, so it has to run before Failed moves the phase to
// kEnd.
Error FrameReader::OpFailure(const Error& cause) const {
  const bool waf = kind_ == Kind::kWaf;
  const bool header = phase_ == Phase::kHeader;
  return protocol::OpFailure(waf ? kWafClientBreak : kAgentClientBreak,
                             waf ? "wafproto" : "agentproto",
                             header ? "read header" : (waf ? "read" : "read message"), cause);
}

FrameReader::Step FrameReader::Failed(Error e) {
  phase_ = Phase::kEnd;
  error_ = std::move(e);
  return Step::kFailed;
}

// The payload stopped short of its announced length after some of it arrived.
FrameReader::Step FrameReader::ShortPayload() {
  if (kind_ == Kind::kWaf) {
    return Failed(
        Error("wafproto: message, number of bytes actually read does not match to header"));
  }
  return Failed(Error::WrapText(
      fmt::format("{}: expected {}, got {}", kAgentSizeMismatch, want_, payload_.size()),
      Error(std::string(kAgentSizeMismatch))));
}

FrameReader::Step FrameReader::Abort(const Error& cause) {
  // Once part of the payload is in, the cause no longer shows: a deadline after 2 of 4 bytes is
  // reported as a length mismatch. With no payload byte yet, the cause is reported.
  if (phase_ == Phase::kPayload && !payload_.empty()) return ShortPayload();
  return Failed(OpFailure(cause));
}

FrameReader::Step FrameReader::Read(int fd, size_t budget) {
  if (phase_ == Phase::kHeader) {
    const size_t header_len = kind_ == Kind::kWaf ? 5 : 2;
    unsigned char h[5];
    ssize_t n;
    do {
      n = recv(fd, h, header_len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kMore;
      return Failed(OpFailure(Error::FromErrno(errno)));
    }
    if (n == 0) return Failed(OpFailure(EofError()));
    if (kind_ == Kind::kWaf) {
      // A partial header fails instead of returning kMore, because the bytes sit in a local array
      // and a later call could not continue from them.
      if (static_cast<size_t>(n) < header_len) {
        return Failed(Error("wafproto: header, number of read bytes too small, exit"));
      }
      type_ = h[0];
      // Big-endian: bytes 00 01 86 A0 give 100000. Widening each byte first keeps the shift by 24
      // out of signed arithmetic.
      const uint32_t len =
          (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | uint32_t{h[4]};
      // Checked before any payload memory is taken; a length of exactly 268435456 still passes.
      if (len > kMaxWafMessage) {
        return Failed(
            Error::WrapText(fmt::format("{}: length={}, max={}", kWafTooLarge, len, kMaxWafMessage),
                            Error(std::string(kWafTooLarge), ErrorKind::kFrameTooLarge)));
      }
      want_ = len;
    } else {
      if (static_cast<size_t>(n) < header_len) {
        return Failed(Error::WrapText(fmt::format("{}: got {} bytes", kAgentHeaderTooSmall, n),
                                      Error(std::string(kAgentHeaderTooSmall))));
      }
      // Bytes 01 02 give 258. Two bytes cannot exceed 65535, so no limit check is needed.
      want_ = (size_t{h[0]} << 8) | h[1];
    }
    phase_ = Phase::kPayload;
  }
  // A call after the end repeats the outcome without touching the socket.
  if (phase_ != Phase::kPayload) return error_.text().empty() ? Step::kDone : Step::kFailed;

  // The buffer doubles as bytes arrive (64 KiB first), so a peer that announces much and sends
  // little commits little; new room is never zero-filled, and bytes already in are never
  // touched again except by the doubling's copy.
  constexpr size_t kFirstChunk = 64 * 1024;
  size_t taken = 0;
  while (payload_.size() < want_) {
    // Tested between reads, so it does not cap a single one: on a fresh buffer a budget of 1 can
    // still take up to 64 KiB. The bytes stay in payload_ for the next call.
    if (taken >= budget) return Step::kMore;
    const size_t have = payload_.size();
    const size_t room = payload_.capacity() > have ? payload_.capacity() - have : 0;
    // For 200000 bytes, with each read filled and no spare capacity, the chunks are 65536, 65536
    // and the remaining 68928.
    const size_t chunk = std::min(want_ - have, std::max({kFirstChunk, have, room}));
    ssize_t n = 0;
    int err = 0;
    try {
      payload_.resize_and_overwrite(have + chunk, [&](char* p, size_t) {
        do {
          n = recv(fd, p + have, chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) err = errno;
        // The returned length keeps just what arrived; a failed read gives -1, clamped to 0, so
        // the string goes back to `have` bytes.
        return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
    } catch (const std::bad_alloc&) {
      // A frame the daemon cannot hold fails alone; the memory goes back at once.
      payload_ = std::string();
      return Failed(OpFailure(Error::FromErrno(ENOMEM)));
    }
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Step::kMore;
    // End of stream or a failed read: a frame never comes in part.
    if (have > 0) return ShortPayload();
    return Failed(OpFailure(n == 0 ? EofError() : Error::FromErrno(err)));
  }
  // A frame of length zero skips the loop and is done in the same call that read its header.
  phase_ = Phase::kEnd;
  return Step::kDone;
}

// --- blocking codecs -----------------------------------------------------------------------------

namespace {

// Runs a reader to the end on a socket, waiting within the deadline.
FrameReader::Step ReadBlocking(FrameReader& reader, int fd, Clock::time_point deadline,
                               const CancelToken* cancel) {
  // Reads before it waits, so a frame already in the socket is returned even if the token is
  // cancelled.
  for (;;) {
    const FrameReader::Step step = reader.Read(fd);
    if (step != FrameReader::Step::kMore) return step;
    if (auto st = WaitReadable(fd, deadline, cancel); !st) return reader.Abort(st.error());
  }
}

}  // namespace

Result<WafFrame> ProtocolCodec::Read(const CancelToken* cancel, int fd) const {
  FrameReader reader(FrameReader::Kind::kWaf);
  // The deadline is fixed once for the whole frame; a peer that trickles bytes does not extend it.
  if (ReadBlocking(reader, fd, Clock::now() + read_deadline, cancel) != FrameReader::Step::kDone) {
    return Fail(reader.error());
  }
  return WafFrame{std::move(reader.payload()), reader.type()};
}

// Each cast keeps the low eight bits: a length of 300 becomes 00 00 01 2C. There is no type byte
// in this direction.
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

Error WafWriteFailure(const Error& cause) {
  return OpFailure(kWafClientBreak, "wafproto", "write", cause);
}

// Unlike the WAF counterpart, this does not turn a broken pipe or a cancellation into a client
// break.
Error AgentWriteFailure(const Error& cause) {
  return Error::Wrap("agentproto: write message", cause);
}

std::string AgentFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(2 + payload.size());
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size()));
  frame.append(payload);
  return frame;
}

Status ProtocolCodec::Write(const CancelToken* cancel, int fd, std::string_view payload) const {
  auto st = WriteAll(fd, Frame(payload), cancel);
  if (!st) return Fail(WafWriteFailure(st.error()));
  return {};
}

Result<std::string> AgentCodec::Read(const CancelToken* cancel, int fd) const {
  FrameReader reader(FrameReader::Kind::kAgent);
  if (ReadBlocking(reader, fd, Clock::now() + read_deadline, cancel) != FrameReader::Step::kDone) {
    return Fail(reader.error());
  }
  return std::move(reader.payload());
}

Status AgentCodec::Write(const CancelToken* cancel, int fd, std::string_view payload) const {
  // The length field has two bytes: 65535 is FF FF, while 65536 would be sent as 00 00 and the
  // receiver would lose its place in the stream.
  if (payload.size() > kMaxAgentMessage) {
    return Failf("agentproto: write message: message too large: {} bytes, max {}", payload.size(),
                 kMaxAgentMessage);
  }
  auto st = WriteAll(fd, AgentFrame(payload), cancel);
  if (!st) return Fail(AgentWriteFailure(st.error()));
  return {};
}

Result<int> MakeSocketListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero that the zeroed struct
  // supplies: with Linux's 108-byte field, 107 characters fit.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Path("bind", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Op("socket", errno));
  // Callers pass errno as an argument, so it is saved before close() can change it.
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    return Fail(Error::Path(op, path, err));
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return fail("bind", errno);
  }
  // Web-server workers run as their own users: any local user may connect.
  if (chmod(path.c_str(), 0666) < 0) return fail("chmod", errno);
  // Listening comes last: until then connects are refused, so the mode is already in place when
  // the first one can succeed.
  if (listen(fd, 4096) < 0) return fail("listen", errno);
  return fd;
}

}  // namespace vigil::protocol
