#pragma once

#include <string>

#include "pkg/base/error.h"

// One-shot messages to the security agent over its Unix stream sockets: one JSON message per
// connection, no reply read.
namespace vigil::agent_comm {

// Sends {"command":[<command>],"params":{}} followed by a line feed.
Status CallRpcCommand(const std::string& socket_path, const std::string& command);
// Sends {"method":<method>,"purpose":<purpose>} without a line feed.
Status CallSimpleMethod(const std::string& socket_path, const std::string& method,
                        const std::string& purpose);

}  // namespace vigil::agent_comm
