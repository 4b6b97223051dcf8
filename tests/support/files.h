// Files and places every end-to-end test needs: a temporary directory of its own, whole-file
// reads and writes, polling with a deadline, and where the sources and the built programs are.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vigil::e2e {

// A fresh directory /tmp/vigil-<name>-XXXXXX that unprivileged web-server workers can traverse
// (0755), removed with everything in it on destruction; kept when KEEP is set in the environment,
// for a look after a failure.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const {
    return std::filesystem::path(path_) / relative;
  }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content (creating it); AppendFile adds to its end.
void WriteFile(const std::filesystem::path& path, std::string_view content);
void AppendFile(const std::filesystem::path& path, std::string_view content);

// Polls ready() every `every` until it holds or the timeout passes; its last answer.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(3),
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

// The repository: VIGIL_SOURCE_DIR (ctest sets it) or the checkout this was built from.
std::filesystem::path SourceDir();
// A program of this build, by its path below the build directory ("cmd/cli/cli").
std::filesystem::path BuiltProgram(std::string_view relative);

}  // namespace vigil::e2e
