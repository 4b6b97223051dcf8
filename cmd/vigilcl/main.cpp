// vigilcl: asks the daemon's IP-category socket for the categories of addresses and prints one
// line per address the daemon reports.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/wire.h"
#include "pkg/base/error.h"
#include "pkg/base/text.h"
#include "pkg/goflag/goflag.h"

namespace {

// Limits the request frame, its two length bytes included, and the single read of the answer.
constexpr size_t kBufferSize = 4096;

// The daemon's answer always carries its error field, empty on success. Another socket's reply
// (the WAF socket answers with a 4-byte length, whose first two bytes read as an empty message)
// decodes without error but lacks it.
bool HasErrorField(std::string_view payload) {
  namespace w = vigil::msgmodsec::wire;
  w::Decoder d(payload, "SearchIPResponse");
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (!d.Key(field, type)) return false;
    // Presence is what counts, not content: an empty error string still has its key on the wire,
    // whereas the decoded message shows an empty Error whether the field was sent or not. An empty
    // payload has no key at all and gives false.
    if (field == 2 && type == w::kBytes) return true;
    if (!d.Skip(type)) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string path = "/var/run/wardenagent/iplist.sock";
  bool verbose = false;
  vigil::goflag::FlagSet flags("vigilcl");
  flags.String("path", &path, "path to the vigild socket");
  flags.Bool("verbose", &verbose, "show more verbose output");
  // Exit status: 0 when the daemon answered the query, 1 when it could not be asked, gave no
  // usable answer or reported an error, 2 for a command line that asks nothing (help alone: 0).
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind != vigil::goflag::FlagSet::Outcome::kRun) {
    if (!parsed.message.empty()) fmt::print(stderr, "{}\n", parsed.message);
    fmt::print(stderr, "{}", flags.Usage());
    return parsed.kind == vigil::goflag::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  const std::vector<std::string>& args = parsed.args;
  if (args.empty()) {
    fmt::print(stderr, "no IP addresses to check, exit\n");
    return 2;
  }

  vigil::msgmodsec::SearchIPRequest req;
  req.Ips = args;
  req.AllowToUseCache = false;
  req.RequestTimeout = 1500;
  const std::string payload = req.Marshal();
  // The limit of 4094 bytes also keeps the length within the two bytes of the header.
  if (payload.size() > kBufferSize - 2) {
    fmt::print(stderr, "failed to marshal request: request of {} bytes exceeds {} bytes\n",
               payload.size(), kBufferSize - 2);
    return 1;
  }
  // The length goes first, high byte before low: 300 bytes give 1, 44. The braces make a string of
  // these two characters; parentheses would select the constructor that takes a count and a
  // character.
  std::string frame{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  frame += payload;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = ENAMETOOLONG;
  bool connected = false;
  // The strict comparison leaves room for the terminating NUL, which the zero-filled addr
  // provides. For a path that is too long connect is skipped and err keeps ENAMETOOLONG.
  if (fd >= 0 && path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    err = errno;
  }
  if (!connected) {
    // An empty path is reported as an invalid argument, whatever connect returned for it.
    if (path.empty()) err = EINVAL;
    fmt::print(stderr, "could not connect to {}: dial unix {}: connect: {}\n",
               vigil::base::GoQuote(path), path, vigil::ErrnoText(err));
    if (fd >= 0) close(fd);
    return 1;
  }
  ssize_t written;
  // Only an interrupted call is repeated; any other failure ends the program with status 1.
  do {
    written = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    fmt::print(stderr, "could not send data to {}: write unix ->{}: {}\n", path, path,
               vigil::ErrnoText(errno));
    close(fd);
    return 1;
  }
  // The count includes the two length bytes, so it is larger than the payload.
  if (verbose) fmt::print("successfully written {} bytes\n", written);

  char in[kBufferSize];
  ssize_t n;
  do {
    n = read(fd, in, sizeof in);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int read_errno = errno;
  close(fd);
  if (n < 0) {
    fmt::print(stderr, "could not get data from {}: read unix ->{}: {}\n", path, path,
               vigil::ErrnoText(read_errno));
    return 1;
  }
  if (n == 0) {
    fmt::print(stderr, "could not get data from {}: EOF\n", path);
    return 1;
  }
  if (n < 2) {
    fmt::print(stderr, "total size is less than two, exit");
    return 1;
  }
  const auto* h = reinterpret_cast<const unsigned char*>(in);
  const size_t len = (size_t{h[0]} << 8) | h[1];
  // The whole payload must have arrived: a header of 0, 10 needs at least 12 bytes. Bytes after
  // the frame are ignored.
  if (static_cast<size_t>(n) < len + 2) {
    fmt::print(stderr, "total size is less than size in header, exit");
    return 1;
  }
  vigil::msgmodsec::SearchIPResponse resp;
  if (auto st = resp.Unmarshal(std::string_view(in + 2, len)); !st) {
    fmt::print(stderr, "could not unmarshal data: {}\n", st.error());
    return 1;
  }
  // Has to be checked in addition to Unmarshal: a foreign reply that decodes as an empty message
  // would otherwise print nothing and end with status 0, like a successful query without results.
  if (!HasErrorField(std::string_view(in + 2, len))) {
    fmt::print(stderr,
               "could not unmarshal data: not an answer of the IP-category socket (no error "
               "field)\n");
    return 1;
  }
  // An error does not suppress the results: addresses that came with it are still printed to
  // stdout, and only then does the program return 1.
  if (!resp.Error.empty()) fmt::print(stderr, "vigild returned error: {}\n", resp.Error);
  for (const auto& f : resp.Ips) {
    fmt::print("{} => {}\n", f.Ip, vigil::msgmodsec::String(f.Category));
  }
  if (!resp.Error.empty()) return 1;
  return 0;
}
