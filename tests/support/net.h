// Loopback ports for the servers a test starts (nginx, Apache, a demo stack).
#pragma once

namespace vigil::e2e {

// A free TCP port on 127.0.0.1 (bound once and released), below the kernel's ephemeral range.
int FreePort();

}  // namespace vigil::e2e
