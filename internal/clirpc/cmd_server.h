#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

// The control socket: one JSON array of arguments in, one CmdResult out, served one client at a
// time against a fresh command tree.
namespace vigil::clirpc {

// The control socket's reply.
struct CmdResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// Builds a fresh command tree, runs the request's arguments (program name already dropped)
// against it with its output and error streams captured, and returns the reply.
using NewRootFunc = std::function<CmdResult(const std::vector<std::string>& args)>;

class CmdServer {
 public:
  virtual ~CmdServer() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

std::unique_ptr<CmdServer> NewCmdServer(std::string socket_path, NewRootFunc new_root);

}  // namespace vigil::clirpc
