/*
 * Small file and polling helpers built on the standard streams and filesystem library. Read and
 * write failures are not reported, so a caller sees them only as missing content.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vigil::e2e {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view name) {
  std::string tmpl = "/tmp/vigil-" + std::string(name) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after the call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);  // web-server workers run unprivileged
}

TempDir::~TempDir() {
  if (std::getenv("KEEP") != nullptr) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void AppendFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout checks once, and a last
  // check follows the final sleep.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

fs::path SourceDir() {
  // An empty variable counts as unset.
  if (const char* d = std::getenv("VIGIL_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return VIGIL_E2E_SOURCE_DIR;
}

fs::path BuiltProgram(std::string_view relative) {
  return fs::path(VIGIL_E2E_BINARY_DIR) / relative;
}

}  // namespace vigil::e2e
