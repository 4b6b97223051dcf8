#pragma once

#include <string>

// Tells the service manager over its notification socket that the daemon is ready (once, after
// the first pass serves) and that it is stopping (once, after a stop signal).
namespace vigil::systemd {

// Reads NOTIFY_SOCKET and removes it from the environment so that no child inherits it. Call at
// the top of main, before any thread exists.
void CaptureEnvironment();
// Takes the captured address (reads the environment itself when nothing was captured yet).
void Init();
// "READY=1" and "STOPPING=1", each at most once per process.
void NotifyReady();
void NotifyStopping();
// Sends one state text; whether it was delivered.
bool SendNotify(const std::string& state);

// For tests: forget the address and the once-only flags.
void ResetForTest();

}  // namespace vigil::systemd
