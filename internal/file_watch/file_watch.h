#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

// Watches files and directories through inotify and runs callbacks after a 250 ms debounce.
namespace vigil::file_watch {

using EventCallback = std::function<void()>;

// When a FileWatcher runs the callback at registration: 1 synchronously inside WatchFiles, 2 once
// in the watch task before its loop starts, anything else never.
using ActionOnAdd = int;
inline constexpr ActionOnAdd kActionNone = 0;
inline constexpr ActionOnAdd kActionBlocking = 1;
inline constexpr ActionOnAdd kActionNonBlocking = 2;

class IFileWatcher {
 public:
  virtual ~IFileWatcher() = default;
  virtual void Stop() = 0;
  virtual Status WatchFiles(ActionOnAdd action, EventCallback callback,
                            const std::vector<std::string>& paths) = 0;
};

class IPlainDirWatcher {
 public:
  virtual ~IPlainDirWatcher() = default;
  virtual void Stop() = 0;
  virtual Status WatchDir(EventCallback callback, const std::string& directory,
                          const std::vector<std::string>& wildcards) = 0;
};

// Debounce of both watchers: a burst of events (an editor's save, a package replacing many rule
// files) runs the callback once, this long after the last event.
inline constexpr std::chrono::milliseconds kDebounce{250};

// `debounce` is shortened only by tests.
std::shared_ptr<IFileWatcher> NewFileWatcher(std::chrono::milliseconds debounce = kDebounce);
std::shared_ptr<IPlainDirWatcher> NewPlainDirWatcher(
    std::chrono::milliseconds debounce = kDebounce);

// Tests only: runs after a directory that a deferred watch waited for has appeared and before its
// watch is set up (the window in which a new file would otherwise go unseen). Empty to clear.
void SetDirAppearedHookForTesting(std::function<void(const std::string& dir)> hook);

}  // namespace vigil::file_watch
