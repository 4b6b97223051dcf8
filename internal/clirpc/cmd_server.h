#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The control socket: one JSON array of arguments in, one CmdResult out, served one client at a
// time against a fresh command tree. The `cli` front end speaks the client side through
// ProcessArguments.
namespace vigil::clirpc {

// The control socket's reply: JSON {"stdout": ..., "stderr": ..., "exit_code": ...}.
struct CmdResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;

  bool operator==(const CmdResult&) const = default;
};

// Builds a fresh command tree, runs the request's arguments (program name already dropped)
// against it with its output and error streams captured, and returns the reply.
using NewRootFunc = std::function<CmdResult(const std::vector<std::string>& args)>;

// Asks the daemon for a reload and waits for its outcome: fills the configuration's warnings,
// and fails when the reload did not take effect as asked (a configuration that does not load, a
// rule set that does not build) or its outcome is not known.
using ReloadFunc = std::function<Status(std::vector<std::string>& warnings)>;

class CmdServer {
 public:
  virtual ~CmdServer() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

std::unique_ptr<CmdServer> NewCmdServer(std::string socket_path, NewRootFunc new_root);
// Test hook: the next `count` accepts of any server fail with "too many open files".
void SetAcceptFailuresForTest(int count);

// Largest request and reply datagram.
inline constexpr size_t kMaxDatagram = 204800;
// Output cap of one command: room is left in the reply datagram for the JSON envelope.
inline constexpr size_t kMaxOutput = kMaxDatagram - 4096;
inline constexpr std::string_view kTruncatedMarker = "\n[...output truncated...]\n";

// Appends `text` to a command's output, which is cut to kMaxOutput bytes in all and followed by
// the truncation marker when it is longer.
void WriteCapped(std::string& out, std::string_view text);

// Wire forms of the reply. The encoded reply always fits one datagram of kMaxDatagram bytes:
// JSON escaping can make it longer than the capped output, and then the texts are cut further,
// on whole characters, with the truncation marker.
std::string EncodeCmdResult(const CmdResult& r);
// Go's decoding rules: member names in any case, unknown members ignored, `null` leaves a field
// as it was.
Result<CmdResult> DecodeCmdResult(std::string_view bytes);
// The request: a JSON array of texts; `null` gives an empty list.
Result<std::vector<std::string>> DecodeRequest(std::string_view bytes);
std::string EncodeRequest(const std::vector<std::string>& args);

// One exchange with the daemon over the control socket: connects within 1 s, sends the whole
// argument vector (program name first) within 1 s and waits `reply_timeout` for the reply.
Result<CmdResult> ProcessArguments(const std::string& socket_path,
                                   const std::vector<std::string>& args,
                                   std::chrono::nanoseconds reply_timeout);

// The reply time-out of the `cli` front end from the value of its environment variable TIMEOUT:
// whole seconds from 1 to 3600, else 180 s. A value that is not an integer also sets `warning`
// to the line to print on the error output.
std::chrono::nanoseconds RecvTimeoutFromEnv(const char* value, std::string* warning);

}  // namespace vigil::clirpc
