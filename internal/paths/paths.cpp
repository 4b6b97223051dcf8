/*
 * Keeps one process-wide prefix, without locking, and puts it before fixed paths on request.
 */
#include "internal/paths/paths.h"

#include <cstdlib>

namespace vigil::paths {

namespace {
std::string& Root() {
  static std::string root;
  return root;
}
}  // namespace

void InitFromEnvironment() {
  const char* v = std::getenv("VIGILD_ROOT");
  // "/tmp/demo/" is stored as "/tmp/demo"; "/" shrinks to empty, which leaves paths unchanged.
  Root() = v != nullptr ? v : "";
  while (!Root().empty() && Root().back() == '/') Root().pop_back();
}

std::string Fixed(std::string_view fixed) {
  if (Root().empty()) return std::string(fixed);
  return Root() + std::string(fixed);
}

void SetRootForTest(std::string root) { Root() = std::move(root); }

}  // namespace vigil::paths
