#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The security agent's event messages (proto/qx_message.proto) and their proto2 encoding. Fields
// the schema writes even at their zero value are plain members; fields written only when set
// are optional.
namespace vigil::kvqparcel {

struct HeaderItem {
  std::string name;
  std::string value;
};

struct RequestData {
  std::vector<HeaderItem> header;
  std::optional<std::string> method;  // "GET" when absent
  std::string uri;
};

struct ModSecurityOption {
  std::string name;
  std::string value;
};

struct ModSecurityData {
  bool access_denied = false;
  std::vector<ModSecurityOption> opt;
  std::vector<std::string> tags;
};

enum class Captcha : int32_t { NA = 0, REQUESTED = 1, PASSED = 2, FAILED = 3 };
// "NA", "REQUESTED", "PASSED", "FAILED"; the number for other values.
std::string CaptchaName(Captcha c);

struct EdgeVeilData {
  std::optional<std::string> user_id;  // forty "0" when absent
  std::optional<RequestData> request_data;
  std::optional<ModSecurityData> modsec_data;
  Captcha captcha = Captcha::NA;
  std::string UserId() const { return user_id.value_or(std::string(40, '0')); }
};

struct ProactiveQueue {
  enum class Action : int32_t { LOG = 0, KILL = 1, BLOCK = 2 };
  std::optional<uint32_t> version;  // required: encoding fails without it
  uint32_t recognizer_id = 0;
  uint32_t recognizer_sub_id = 0;
  Action action = Action::LOG;
  std::vector<uint32_t> queue;
  std::vector<std::string> env;
};

struct SendInfo {
  enum class Method : int32_t { PROACTIVE = 0, EDGEVEIL = 1, PAM = 2 };
  Method method = Method::PROACTIVE;
  std::string ip;
  int32_t timestamp = 0;
  std::optional<EdgeVeilData> edgev;
  std::optional<ProactiveQueue> proactive;
};

// The standard binary encoding, fields in ascending number order.
Result<std::string> Marshal(const SendInfo& m);
Result<std::string> Marshal(const ProactiveQueue& m);
// The 2-byte big-endian length followed by the message.
Result<std::string> Frame(const SendInfo& m);

// Standard decoding: unknown fields skipped; a missing required field fails naming it.
Result<SendInfo> UnmarshalSendInfo(std::string_view data);
Result<HeaderItem> UnmarshalHeaderItem(std::string_view data);
Result<ProactiveQueue> UnmarshalProactiveQueue(std::string_view data);

}  // namespace vigil::kvqparcel
