// Fuzz entry for everything a peer can send the daemon: the two frame readers and the decoders
// of the WAF and IP-category messages. The first input byte picks the target.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/protocol/frames.h"

namespace {

// A decoded record must encode and decode to the same record.
template <typename Msg>
void RoundTrip(std::string_view data) {
  Msg m;
  if (!m.Unmarshal(data)) return;
  (void)m.String();
  const std::string again = m.Marshal();
  if (again.size() != m.Size()) std::abort();
  Msg back;
  if (!back.Unmarshal(again) || !(back == m)) std::abort();
}

// Feeds the bytes to a frame reader through a real socket, then closes the sending side.
template <typename Codec>
void ReadFrame(std::string_view data) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  // Inputs stay well below the socket buffer, so one write never blocks.
  data = data.substr(0, 32 * 1024);
  if (!data.empty()) (void)!write(fds[1], data.data(), data.size());
  shutdown(fds[1], SHUT_WR);
  Codec codec;
  codec.read_deadline = std::chrono::milliseconds(200);
  (void)codec.Read(nullptr, fds[0]);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  using namespace vigil;
  switch (bytes[0] % 8) {
    case 0:
      ReadFrame<protocol::ProtocolCodec>(data);
      break;
    case 1:
      ReadFrame<protocol::AgentCodec>(data);
      break;
    case 2:
      RoundTrip<msgmodsec::RequestPhase>(data);
      break;
    case 3:
      RoundTrip<msgmodsec::LogPhase>(data);
      break;
    case 4:
      RoundTrip<msgmodsec::Response>(data);
      break;
    case 5:
      RoundTrip<msgmodsec::SearchIPRequest>(data);
      break;
    case 6:
      RoundTrip<msgmodsec::SearchIPResponse>(data);
      break;
    default:
      RoundTrip<msgmodsec::Header>(data);
      break;
  }
  return 0;
}
