// vigilc: asks the daemon's WAF socket about client addresses the way a web-server module does,
// one connection per command-line argument, and prints the action of each answer.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/msgmodsec/message.h"
#include "pkg/base/error.h"
#include "pkg/base/text.h"
#include "pkg/goflag/goflag.h"

namespace {

// Bounds both the frames sent for one command-line argument, headers included, and the single read
// of the answers.
constexpr size_t kBufferSize = 2048;

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece,
// so the result is never empty.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// Connects to a Unix stream socket; the failure reads as Go's dial error.
int Dial(const std::string& path, std::string& error) {
  // Zero-filled, so a path shorter than sun_path is NUL-terminated after the copy.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = fmt::format("dial unix {}: socket: {}", path, vigil::ErrnoText(errno));
    return -1;
  }
  // Stands for a path that does not fit, where connect is not even tried; otherwise connect's own
  // errno replaces it, saved before close can change it.
  int err = ENAMETOOLONG;
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    err = errno;
  }
  if (path.empty()) err = EINVAL;
  close(fd);
  error = fmt::format("dial unix {}: connect: {}", path, vigil::ErrnoText(err));
  return -1;
}

// Sends one argument's requests and prints the answers; false when it failed anywhere.
bool Task(int number, const std::string& path, const std::vector<std::string>& addresses,
          std::mutex& print_mu) {
  std::string buffer;
  for (const auto& address : addresses) {
    vigil::msgmodsec::RequestPhase req;
    req.client_address = address;
    req.server_port = 80;
    req.body = "";
    const std::string payload = req.Marshal();
    // Tested before anything is appended, with 5 bytes for the header, so the buffer never exceeds
    // the limit. As the connection is opened only after this loop, one frame too many means that
    // none of the argument's requests is sent.
    if (buffer.size() + 5 + payload.size() > kBufferSize) {
      fmt::print(stderr, "Could not marshal {}: frames do not fit into {} bytes\n",
                 vigil::base::GoQuote(address), kBufferSize);
      return false;
    }
    const auto len = static_cast<uint32_t>(payload.size());
    // A request frame is a zero byte, the payload length in four bytes, high byte first, then the
    // payload: 300 bytes give the header 0, 0, 0, 1, 44. The answers have the four length bytes
    // without the leading zero.
    buffer.push_back(0);
    buffer.push_back(static_cast<char>(len >> 24));
    buffer.push_back(static_cast<char>(len >> 16));
    buffer.push_back(static_cast<char>(len >> 8));
    buffer.push_back(static_cast<char>(len));
    buffer += payload;
  }

  std::string error;
  const int fd = Dial(path, error);
  if (fd < 0) {
    fmt::print(stderr, "Could not connect to {}: {}\n", vigil::base::GoQuote(path), error);
    return false;
  }
  ssize_t written;
  // A signal that arrives before any byte is sent makes send fail with EINTR, which is no reason
  // to give up.
  do {
    written = send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    fmt::print(stderr, "Could not send data to {}: write unix ->{}: {}\n",
               vigil::base::GoQuote(path), path, vigil::ErrnoText(errno));
    close(fd);
    return false;
  }
  char in[kBufferSize];
  ssize_t n;
  do {
    n = read(fd, in, sizeof in);
  } while (n < 0 && errno == EINTR);
  // Kept for the message below, since close may overwrite errno.
  const int read_errno = errno;
  close(fd);
  if (n <= 0) {
    fmt::print(stderr, "Could not receive data from {}: {}\n", vigil::base::GoQuote(path),
               n == 0 ? std::string("EOF")
                      : fmt::format("read unix ->{}: {}", path, vigil::ErrnoText(read_errno)));
    return false;
  }
  if (n < 4) {
    fmt::print(stderr, "Total size is less than four. Exit");
    return false;
  }

  // Held until the last answer is printed, so the lines of one argument stay together while other
  // threads wait.
  std::lock_guard lock(print_mu);
  size_t offset = 0;
  const auto total = static_cast<size_t>(n);
  // Only frames that lie wholly within the bytes received are decoded; the answer to the
  // first request must be one of them.
  int answers = 0;
  while (offset + 4 <= total) {
    const auto* p = reinterpret_cast<const unsigned char*>(in + offset);
    // The bytes are read as unsigned because a plain char may be negative and would spoil the sum:
    // 0, 0, 1, 44 gives 300.
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    // The loop condition guarantees four bytes at offset, so the subtraction cannot wrap. With 30
    // bytes received and a first length of 40, 40 > 26 and the argument fails; the same shortfall
    // in a later frame just ends the loop.
    if (len > total - offset - 4) {
      if (answers == 0) {
        fmt::print(stderr, "Could not unmarshal data: {}\n", "unexpected EOF");
        return false;
      }
      break;
    }
    vigil::msgmodsec::Response resp;
    if (auto st = resp.Unmarshal(std::string_view(in + offset + 4, len)); !st) {
      fmt::print(stderr, "Could not unmarshal data: {}\n", st.error());
      return false;
    }
    ++answers;
    offset += 4 + len;
    fmt::print("Response({}) -> ip: {}, status: {}, action: {}\n", number,
               vigil::base::GoQuote(resp.ip), resp.status_code, static_cast<int32_t>(resp.action));
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed connection then returns an error that can be reported, where the default
  // action would end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string path;
  vigil::goflag::FlagSet flags("vigilc");
  flags.String("path", &path, "Path to socket");
  // Exit status: 0 when every argument got its answer, 1 when one failed, 2 for a command line
  // that asks nothing (help alone: 0).
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind != vigil::goflag::FlagSet::Outcome::kRun) {
    if (!parsed.message.empty()) fmt::print(stderr, "{}\n", parsed.message);
    fmt::print(stderr, "{}", flags.Usage());
    return parsed.kind == vigil::goflag::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  const std::vector<std::string>& args = parsed.args;
  if (args.empty()) {
    fmt::print(stderr, "No IP addresses to check. Exit\n");
    return 2;
  }
  std::mutex print_mu;
  std::atomic<bool> failed{false};
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < args.size(); ++i) {
    // Each argument gets its own thread and connection, and its comma-separated addresses share
    // them: "a,b c" starts two threads, the first with two requests. The number and the addresses
    // belong to the closure; path, print_mu and failed are shared by reference, which holds
    // because every thread is joined before main returns.
    tasks.emplace_back([&, number = static_cast<int>(i + 1), addresses = Split(args[i], ',')] {
      if (!Task(number, path, addresses, print_mu)) failed = true;
    });
  }
  for (auto& t : tasks) t.join();
  return failed ? 1 : 0;
}
