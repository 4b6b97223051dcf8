#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

// The one HTTP client of the daemon and its tools, over libcurl: one exchange at a time on a
// handle that keeps its connections between exchanges, one deadline for the whole exchange, a
// bound on the reply it keeps, TLS verification unless a setting turns it off, redirects never
// followed, and only http and https spoken. Nothing thrown inside libcurl's callbacks crosses back
// into libcurl.
namespace vigil::httpclient {

inline constexpr size_t kDefaultMaxReply = size_t{1} << 20;

struct Request {
  // "GET" and "POST" as libcurl sends them; any other method is sent as given.
  std::string method = "POST";
  std::string url;
  // Sent in this order after libcurl's own ("Host", "Accept"); a value with CR or LF is refused.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its length. Absent: no body, except that a POST always carries one (empty).
  std::optional<std::string_view> body;
  // The whole exchange: connection, request and reply. Zero or less: no limit.
  std::chrono::milliseconds timeout{0};
  // Connect to this Unix socket, whatever host the URL names.
  std::string unix_socket;
  // Connect directly, whatever proxy the environment names.
  bool no_proxy = false;
  bool verify_tls = true;
  // Trusted certificate roots; empty: the system's.
  std::string ca_file;
  // False: the reply body is read and dropped.
  bool keep_reply = true;
  // Reply body bytes kept; a longer reply fails the exchange.
  size_t max_reply = kDefaultMaxReply;
  // Once true, the exchange ends with "context canceled".
  const std::atomic<bool>* cancel = nullptr;
};

struct Reply {
  long status = 0;
  std::string body;
};

// Where an exchange failed, for callers whose messages tell the stages apart.
enum class Stage {
  kRequest,   // refused before anything was sent
  kConnect,   // no connection (the error carries the system's errno when there is one)
  kTransfer,  // sending, waiting, or the deadline or cancellation
  kReply,     // the reply could not be read whole, or was longer than the bound
};

struct Failure {
  Stage stage = Stage::kTransfer;
  // libcurl's words or the client's; carries ErrorKind::kDeadline after the time-out and
  // ErrorKind::kCanceled after a cancellation.
  Error error;
};

using Outcome = std::expected<Reply, Failure>;

// One handle, used by one thread at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome Do(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One exchange on a handle of its own.
Outcome Do(const Request& request);

// A failed exchange in Go's words: `Post "<url>": <cause>`, the cause (with its kinds) kept.
Error UrlError(const Request& request, const Failure& failure);

}  // namespace vigil::httpclient
