/*
 * Runs a control server on a Unix SOCK_SEQPACKET socket from a single thread. That thread waits
 * for a client, reads one datagram, decodes it, passes the arguments to the command function,
 * sends the encoded result and closes the connection before taking the next client. Stop signals
 * the thread through an atomic flag and an eventfd, which WaitFd can poll next to a socket, and
 * joins it before closing the descriptors. A command already running is not interrupted, but its
 * reply is dropped.
 */
#include "internal/clirpc/cmd_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/base/lock_file.h"

namespace vigil::clirpc {

namespace {

using namespace std::chrono_literals;

constexpr auto kReceiveTimeout = 1s;
constexpr auto kSendTimeout = 1s;
constexpr auto kMaxAcceptBackoff = 1s;

std::atomic<int> g_accept_failures{0};

int Accept(int listener) {
  // The load keeps the counter from falling on every normal accept. If two servers race for a
  // count of 1, fetch_sub gives one of them 1, which fails, and the other 0, which accepts
  // normally.
  if (g_accept_failures.load() > 0 && g_accept_failures.fetch_sub(1) > 0) {
    errno = EMFILE;
    return -1;
  }
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Waits until `fd` is ready for `events` or the stop descriptor fires. Returns 1 when ready, 0
// on timeout, -1 when stopped.
int WaitFd(int fd, short events, int stop_fd, std::chrono::milliseconds timeout) {
  // Fixed once, so that a poll restarted after a signal waits only for the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = poll(fds, stop_fd >= 0 ? 2 : 1, std::max<int>(0, static_cast<int>(left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;  // let the following call report the error
    // Checked before readiness, so a stop wins when both descriptors are ready.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return -1;
    if (n == 0) return 0;
    return 1;
  }
}

class Server final : public CmdServer {
 public:
  Server(std::string socket_path, NewRootFunc new_root)
      : socket_path_(std::move(socket_path)), new_root_(std::move(new_root)) {}
  ~Server() override { Stop(); }

  Status Start() override {
    // bind fails if the path exists, even when no process listens there any more. The result is
    // ignored because a missing file is the normal case.
    unlink(socket_path_.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::Wrap("failed to create socket", Error::Op("socket", errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof(addr.sun_path)) {
      close(fd);
      return Fail(Error::Wrap("failed to bind socket", Error::Op("bind", EINVAL)));
    }
    std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Wrap("failed to bind socket", Error::Op("bind", err)));
    }
    // Done before listen: until then connects are refused, so no client gets in under the wider
    // mode that the umask may have left.
    if (chmod(socket_path_.c_str(), 0600) != 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Wrap("failed to chmod socket", Error::Path("chmod", socket_path_, err)));
    }
    if (listen(fd, 1) != 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Wrap("failed to listen on socket", Error::Op("listen", err)));
    }
    // Remembered so that Stop can tell this socket file from a later one at the same path.
    bound_ = base::IdentityOf(socket_path_);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Wrap("failed to listen on socket", Error::Op("eventfd", err)));
    }
    // The members that AcceptLoop uses must be set before the thread starts, since it reads them
    // without a lock.
    listener_ = fd;
    buffer_.resize(kMaxDatagram);
    thread_ = std::thread([this] { logging::RunWithPanicHandler([this] { AcceptLoop(); }); });
    return {};
  }

  void Stop() override {
    // Not joinable before a successful Start or after an earlier Stop, so the destructor can call
    // this again without effect.
    if (!thread_.joinable()) return;
    stopping_.store(true);
    const uint64_t one = 1;
    // Nothing reads the eventfd back, so it stays readable and each later WaitFd on it also
    // returns -1.
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof(one));
    // Must come before the closes: the thread still polls both descriptors, and a closed number
    // could be reused for another file. The wait lasts until a running command returns.
    thread_.join();
    close(listener_);
    listener_ = -1;
    close(stop_fd_);
    stop_fd_ = -1;
    // Only the file this server bound: one bound since by another process stays its own.
    if (bound_) base::RemoveIfStill(socket_path_, *bound_);
    logging::LogDebug("clirpc: server stopped");
  }

 private:
  void AcceptLoop() {
    logging::LogDebug("clirpc: server started on {}", socket_path_);
    std::chrono::milliseconds backoff = 5ms;
    for (;;) {
      if (WaitFd(listener_, POLLIN, stop_fd_, std::chrono::hours(24)) < 0) return;
      const int conn = Accept(listener_);
      if (conn < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
        if (stopping_.load()) return;
        // One failure (descriptor limit, memory) must not leave operators without the control
        // socket until a restart: report it and try again after a short pause.
        logging::LogError("clirpc: accept error: {}", Error::Op("accept", err));
        // poll ignores a negative descriptor, so this is a sleep that Stop can cut short. Failures
        // in a row wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each.
        if (WaitFd(-1, 0, stop_fd_, backoff) < 0) return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
        continue;
      }
      backoff = 5ms;
      // Runs on the accept thread, so a long command holds up later clients, and `buffer_` needs
      // no lock.
      Serve(conn);
      close(conn);
    }
  }

  void Serve(int conn) {
    // Limits how long a client that connects and sends nothing can block the others. A hang-up
    // counts as ready and shows up as zero bytes from recv.
    if (WaitFd(conn, POLLIN, -1, kReceiveTimeout) == 0) {
      logging::LogError("clirpc: receive error: {}",
                        Error("read: i/o timeout", ErrorKind::kDeadline));
      return;
    }
    const ssize_t n = recv(conn, buffer_.data(), buffer_.size(), 0);
    if (n <= 0) {
      logging::LogError("clirpc: receive error: {}",
                        n == 0 ? Error("EOF", ErrorKind::kEOF) : Error::Op("read", errno));
      return;
    }
    auto request = DecodeRequest(std::string_view(buffer_.data(), static_cast<size_t>(n)));
    if (!request) {
      logging::LogError("clirpc: unmarshal error: {}", request.error());
      return;
    }
    std::vector<std::string> args;
    // Drops the program name: ["prog","reload"] becomes ["reload"]. The size check keeps begin() +
    // 1 valid for an empty request, which gives an empty list just as ["prog"] does.
    if (request->size() > 1) args.assign(request->begin() + 1, request->end());
    const CmdResult result = new_root_(args);
    const std::string reply = EncodeCmdResult(result);
    Send(conn, reply);
  }

  void Send(int conn, const std::string& reply) {
    // Stop may have come while the command ran. The client then sees its connection close without
    // a reply.
    if (stopping_.load()) {
      logging::LogDebug("clirpc: send error (expected race): {}",
                        Error("context canceled", ErrorKind::kCanceled));
      return;
    }
    const int ready = WaitFd(conn, POLLOUT, stop_fd_, kSendTimeout);
    if (ready < 0) {
      logging::LogDebug("clirpc: send error (expected race): {}",
                        Error("context canceled", ErrorKind::kCanceled));
      return;
    }
    if (ready == 0) {
      logging::LogError("clirpc: send error: {}",
                        Error("write: i/o timeout", ErrorKind::kDeadline));
      return;
    }
    if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      const int err = errno;
      // The client hung up before the reply, for example after its own time-out, so this is logged
      // only at debug level.
      if (err == EPIPE) {
        logging::LogDebug("clirpc: send error (expected race): {}", Error::Op("write", err));
      } else {
        logging::LogError("clirpc: send error: {}", Error::Op("write", err));
      }
    }
  }

  std::string socket_path_;
  // Empty until bind succeeds; without a value Stop leaves the socket file alone.
  std::optional<base::FileIdentity> bound_;
  NewRootFunc new_root_;
  int listener_ = -1;
  int stop_fd_ = -1;
  // Atomic because Stop sets it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::vector<char> buffer_;
  std::thread thread_;
};

}  // namespace

void SetAcceptFailuresForTest(int count) { g_accept_failures.store(count); }

std::unique_ptr<CmdServer> NewCmdServer(std::string socket_path, NewRootFunc new_root) {
  return std::make_unique<Server>(std::move(socket_path), std::move(new_root));
}

}  // namespace vigil::clirpc
