#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The waf messages of the WAF socket (schema proto/waf.proto): one RequestPhase per checked
// request, one Response per request, and one LogPhase after a passing answer. Records have no
// presence flags: an absent field reads as empty, 0 or false, except each body, which tells an
// absent body from a present, empty one.
namespace vigil::msgmodsec {

// Type byte of a request frame.
enum class MessageType : int32_t { REQUEST = 0, LOG = 1 };

// What the module must do with a request. Values the schema does not list are kept as they come.
enum class Action : int32_t {
  ALLOW = 0,
  DENY = 1,
  DROP = 2,
  REDIRECT = 3,
  ENGINE_OFF = 4,
  NOTFOUND = 5,
  WHITE = 10,
  REMOTE_PROXY = 11,
  WHITE_STATIC = 12,
  BLACK_DENY = 20,
  COUNTRY_BLACK_DENY = 21,
  DENY_LOCAL = 22,
  GRAYLIST = 30,
  UNSUPPORTED_TYPE = 32,
  SPLASH = 40,
  SPLASH_PASS = 41,
  BADREQ = 50,
};

// The schema name of a value, or its decimal digits when the enumeration does not list it.
std::string String(Action a);
std::string String(MessageType t);
std::optional<Action> ActionValue(std::string_view name);
std::optional<MessageType> MessageTypeValue(std::string_view name);

// The pass class: answers after which the request goes on and a LogPhase may follow.
constexpr bool IsPassAction(Action a) {
  return a == Action::ALLOW || a == Action::WHITE || a == Action::REMOTE_PROXY ||
         a == Action::WHITE_STATIC;
}

struct Header {
  std::string key;
  std::string value;

  size_t Size() const;
  std::string Marshal() const;
  Status Unmarshal(std::string_view data);
  void Reset() { *this = Header{}; }
  std::string String() const;
  friend bool operator==(const Header&, const Header&) = default;
};

struct RequestPhase {
  std::string id;
  std::string server_name;
  std::string client_address;
  int32_t client_port = 0;
  std::string server_address;
  int32_t server_port = 0;
  std::string http_version;
  std::string method;
  std::string unparsed_uri;
  std::string scheme;
  std::string real_ip;
  std::vector<Header> headers;
  std::optional<std::string> body;  // required on the wire: senders always set it
  std::string body_file;
  std::string uri;
  std::string filename;
  std::string location_name;
  bool location_is_re = false;
  bool verdict_only = false;
  std::string request_host;

  size_t Size() const;
  std::string Marshal() const;
  // Decodes into this record, which must be empty (fresh or Reset).
  Status Unmarshal(std::string_view data);
  // The client_address of an encoded request, read without decoding the rest (the last one, as
  // Unmarshal takes it); empty when it has none or does not decode.
  static std::string_view ClientAddressOf(std::string_view data);
  void Reset() { *this = RequestPhase{}; }
  std::string String() const;
  friend bool operator==(const RequestPhase&, const RequestPhase&) = default;
};

struct LogPhase {
  std::string id;
  int32_t server_status_code = 0;
  std::string http_version;
  std::vector<Header> headers;
  std::optional<std::string> body;

  size_t Size() const;
  std::string Marshal() const;
  Status Unmarshal(std::string_view data);
  void Reset() { *this = LogPhase{}; }
  std::string String() const;
  friend bool operator==(const LogPhase&, const LogPhase&) = default;
};

struct Response {
  std::string id;
  int32_t status_code = 0;
  Action action = Action::ALLOW;
  std::string data;
  std::string ip;
  std::string splash_cookie;
  std::vector<Header> headers;

  size_t Size() const;
  std::string Marshal() const;
  // Appends the encoding to `out` (for frames that carry a length prefix first).
  void AppendTo(std::string& out) const;
  Status Unmarshal(std::string_view data);
  void Reset() { *this = Response{}; }
  std::string String() const;
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace vigil::msgmodsec

template <>
struct fmt::formatter<vigil::msgmodsec::Action> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vigil::msgmodsec::Action a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vigil::msgmodsec::String(a), ctx);
  }
};
