#include "internal/file_watch/file_watch.h"

namespace vigil::file_watch {

namespace {

// Registers nothing with the kernel; a blocking registration still runs its callback once, as
// callers rely on that first run to read their files.
class NullFileWatcher final : public IFileWatcher {
 public:
  void Stop() override {}
  Status WatchFiles(ActionOnAdd action, EventCallback callback,
                    const std::vector<std::string>& paths) override {
    if (!callback) return Fail("FileWatcher error: callback cannot be nil");
    for (const auto& p : paths) {
      if (p.empty()) return Fail("FileWatcher error: file path is undefined");
    }
    if (action == kActionBlocking) callback();
    return {};
  }
};

class NullDirWatcher final : public IPlainDirWatcher {
 public:
  void Stop() override {}
  Status WatchDir(EventCallback, const std::string&, const std::vector<std::string>&) override {
    return {};
  }
};

}  // namespace

std::shared_ptr<IFileWatcher> NewFileWatcher() { return std::make_shared<NullFileWatcher>(); }
std::shared_ptr<IPlainDirWatcher> NewPlainDirWatcher() {
  return std::make_shared<NullDirWatcher>();
}

}  // namespace vigil::file_watch
