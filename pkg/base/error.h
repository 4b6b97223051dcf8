#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vigil {

// Kinds an error can carry; callers test them anywhere along the chain of causes with Is().
enum class ErrorKind : uint32_t {
  kNone = 0,
  kExitGracefully = 1u << 0,  // start-up failure after which the daemon exits with status 0
  kIgnorableInit = 1u << 1,   // rule-file or directive failure: serve without rules
  kClientBreak = 1u << 2,     // the peer went away (EOF, reset, broken pipe, cancellation)
  kDeadline = 1u << 3,        // a deadline passed
  kCanceled = 1u << 4,        // the operation was cancelled
  kEOF = 1u << 5,             // end of stream
  kNotExist = 1u << 6,        // a file or directory does not exist
  kFrameTooLarge = 1u << 7,   // a frame announced more than the codec accepts
  kValidation = 1u << 8,      // the challenge component's failed validation
  kInit = 1u << 9,            // the challenge component's initialisation failure
  kConnection = 1u << 10,     // netlink: the socket failed
  kData = 1u << 11,           // netlink: the kernel's data could not be read
  kIpSet = 1u << 12,          // netlink: the kernel refused an ipset request
  kResourceLimit = 1u << 13,  // one request ran out of memory or reached its memory limit
  kAbandoned = 1u << 14,      // the web server no longer waits for the answer to a request
};

constexpr ErrorKind operator|(ErrorKind a, ErrorKind b) {
  return static_cast<ErrorKind>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HasKind(ErrorKind set, ErrorKind k) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(k)) != 0;
}

// The one error value of the code base: the full text as printed, an optional wrapped cause
// (kept where a failure wraps another one so that kinds and errnos stay reachable), the kinds of
// this link and the system error number behind it, if any.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kinds = ErrorKind::kNone, int sys_errno = 0)
      : text_(std::move(text)), kinds_(kinds), sys_errno_(sys_errno) {}

  const std::string& text() const { return text_; }
  ErrorKind kinds() const { return kinds_; }
  int sys_errno() const { return sys_errno_; }
  const Error* cause() const { return cause_.get(); }

  // One level of unwrapping: the wrapped cause, or this error when it wraps nothing.
  const Error& Unwrap() const { return cause_ ? *cause_ : *this; }

  // True when this error or any cause in its chain carries the kind.
  bool Is(ErrorKind k) const;
  // The first system error number along the chain, 0 when there is none.
  int Errno() const;

  // Marks this link with an extra kind.
  Error&& WithKind(ErrorKind k) && {
    kinds_ = kinds_ | k;
    return std::move(*this);
  }
  Error WithKind(ErrorKind k) const& {
    Error e = *this;
    e.kinds_ = e.kinds_ | k;
    return e;
  }

  // "context: cause" with the cause kept (Go's fmt.Errorf("context: %w", cause)).
  static Error Wrap(std::string_view context, Error cause, ErrorKind kinds = ErrorKind::kNone);
  // A fully composed text that embeds the cause's text somewhere, with the cause kept.
  static Error WrapText(std::string text, Error cause, ErrorKind kinds = ErrorKind::kNone);
  // A system error: Go's lower-case text for the errno ("no such file or directory").
  static Error FromErrno(int err);
  // Go's *PathError form: "open /x: no such file or directory".
  static Error Path(std::string_view op, std::string_view path, int err);
  // Go's *OpError-like form without a path: "read: connection reset by peer".
  static Error Op(std::string_view op, int err);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kinds_ = ErrorKind::kNone;
  int sys_errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kinds = ErrorKind::kNone) {
  return std::unexpected(Error(std::move(text), kinds));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Go's lower-case text for a system error number.
std::string ErrnoText(int err);

}  // namespace vigil

template <>
struct fmt::formatter<vigil::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vigil::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
