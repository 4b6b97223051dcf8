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
#include "pkg/base/error.h"
#include "pkg/base/text.h"

namespace {

constexpr size_t kBufferSize = 4096;

void Usage() {
  fmt::print(stderr,
             "Usage of vigilcl:\n  -path string\n    \tpath to the vigild socket (default "
             "\"/var/run/wardenagent/iplist.sock\")\n  -verbose\n    \tshow more verbose output\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string path = "/var/run/wardenagent/iplist.sock";
  bool verbose = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) args.emplace_back(argv[i]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      for (; i < argc; ++i) args.emplace_back(argv[i]);
      break;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (name == "h" || name == "help") {
      Usage();
      return 0;
    }
    if (name == "verbose") {
      if (eq == std::string_view::npos) {
        verbose = true;
        continue;
      }
      const std::string_view v = a.substr(eq + 1);
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        verbose = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        verbose = false;
      } else {
        fmt::print(stderr, "invalid boolean value {} for -verbose: parse error\n",
                   vigil::base::GoQuote(v));
        Usage();
        return 0;
      }
      continue;
    }
    if (name != "path") {
      fmt::print(stderr, "flag provided but not defined: -{}\n", name);
      Usage();
      return 0;
    }
    if (eq != std::string_view::npos) {
      path = std::string(a.substr(eq + 1));
    } else if (i + 1 < argc) {
      path = argv[++i];
    } else {
      fmt::print(stderr, "flag needs an argument: -path\n");
      Usage();
      return 0;
    }
  }

  vigil::msgmodsec::SearchIPRequest req;
  req.Ips = args;
  req.AllowToUseCache = false;
  req.RequestTimeout = 1500;
  const std::string payload = req.Marshal();
  if (payload.size() > kBufferSize - 2) {
    fmt::print(stderr, "failed to marshal request: request of {} bytes exceeds {} bytes\n",
               payload.size(), kBufferSize - 2);
    return 0;
  }
  std::string frame{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  frame += payload;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = ENAMETOOLONG;
  bool connected = false;
  if (fd >= 0 && path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    err = errno;
  }
  if (!connected) {
    if (path.empty()) err = EINVAL;
    fmt::print(stderr, "could not connect to {}: dial unix {}: connect: {}\n",
               vigil::base::GoQuote(path), path, vigil::ErrnoText(err));
    if (fd >= 0) close(fd);
    return 0;
  }
  ssize_t written;
  do {
    written = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    fmt::print(stderr, "could not send data to {}: write unix ->{}: {}\n", path, path,
               vigil::ErrnoText(errno));
    close(fd);
    return 0;
  }
  if (verbose) fmt::print("successfully written {} bytes\n", written);

  char in[kBufferSize];
  ssize_t n;
  do {
    n = read(fd, in, sizeof in);
  } while (n < 0 && errno == EINTR);
  const int read_errno = errno;
  close(fd);
  if (n < 0) {
    fmt::print(stderr, "could not get data from {}: read unix ->{}: {}\n", path, path,
               vigil::ErrnoText(read_errno));
    return 0;
  }
  if (n == 0) {
    fmt::print(stderr, "could not get data from {}: EOF\n", path);
    return 0;
  }
  if (n < 2) {
    fmt::print(stderr, "total size is less than two, exit");
    return 0;
  }
  const auto* h = reinterpret_cast<const unsigned char*>(in);
  const size_t len = (size_t{h[0]} << 8) | h[1];
  if (static_cast<size_t>(n) < len + 2) {
    fmt::print(stderr, "total size is less than size in header, exit");
    return 0;
  }
  vigil::msgmodsec::SearchIPResponse resp;
  if (auto st = resp.Unmarshal(std::string_view(in + 2, len)); !st) {
    fmt::print(stderr, "could not unmarshal data: {}\n", st.error());
    return 0;
  }
  if (!resp.Error.empty()) fmt::print(stderr, "vigild returned error: {}\n", resp.Error);
  for (const auto& f : resp.Ips) {
    fmt::print("{} => {}\n", f.Ip, vigil::msgmodsec::String(f.Category));
  }
  return 0;
}
