#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/l7prot/counter.h"
#include "pkg/base/error.h"

// The window-state file: the counters kept across restarts in an LMDB file, one record per rate
// key holding four little-endian int64 (PrevCount, CurrCount, CurrWindowStart, LastHitMs).
namespace vigil::l7prot {

inline constexpr std::string_view kWindowFileName = "l7prot.db";
inline constexpr size_t kWindowStateSize = 32;

vigil::Result<WindowState> DecodeWindowState(std::string_view value);
std::string EncodeWindowState(const WindowState& st);

// One process at a time holds the file (an exclusive flock); its users call it from one thread
// at a time.
class WindowFile {
 public:
  // Opens or creates "<dir>/l7prot.db" with mode 0600, waiting at most `lock_wait` for the lock.
  static vigil::Result<std::unique_ptr<WindowFile>> Open(
      const std::string& dir, std::chrono::milliseconds lock_wait = std::chrono::seconds(2));
  ~WindowFile();
  WindowFile(const WindowFile&) = delete;
  WindowFile(WindowFile&&) noexcept;
  WindowFile& operator=(WindowFile&&) noexcept;

  // Every record of the right size; others are skipped and left in the file.
  vigil::Result<StateList> Load();
  // One transaction each: all or nothing.
  Status SaveBatch(const DirtyList& states);
  Status DeleteBatch(const std::vector<std::string>& keys);
  Status Close();

  const std::string& path() const { return path_; }

 private:
  struct Env;
  WindowFile(std::string path, std::unique_ptr<Env> env);
  Status Write(const std::function<int(void* txn)>& body);

  std::string path_;
  std::unique_ptr<Env> env_;
};

}  // namespace vigil::l7prot
