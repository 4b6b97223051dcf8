// Writes the hostile form of the benchmarks and the end-to-end tests to standard output, so that
// the measurement scripts (flood.sh) send the very same bytes.
#include "tests/support/hostile_form.h"

#include <cstdio>
#include <string>

int main() {
  const std::string body = vigil::e2e::HostileForm();
  return std::fwrite(body.data(), 1, body.size(), stdout) == body.size() ? 0 : 1;
}
