#pragma once

#include "pkg/base/error.h"

// Start-up failures after which the daemon exits with status 0, so that the service manager does
// not restart it (a broken configuration would only fail again).
namespace vigil::statemgr {

// Wraps a failure: same text, the failure kept as the cause, marked graceful.
inline Error ExitGracefully(Error cause) {
  std::string text = cause.text();
  return Error::WrapText(std::move(text), std::move(cause), ErrorKind::kExitGracefully);
}

inline bool IsExitGracefully(const Error& e) { return e.Is(ErrorKind::kExitGracefully); }

}  // namespace vigil::statemgr
