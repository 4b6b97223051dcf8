/*
 * Watches files and directories through inotify and calls back once a burst of changes has
 * settled. A registration checks its paths on the caller's thread, then hands a loop to Tasks,
 * which owns the threads and the stop signal. Where the directory is absent, the task first waits
 * for it level by level and only then sets up the watch. Each loop polls its inotify descriptor,
 * filters the events by exact path or by wildcard, and pokes its own Debouncer, whose thread runs
 * the callback. Stopping wakes all the polls through one eventfd and joins the threads.
 */
#include "internal/file_watch/file_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/file_watch/debouncer.h"
#include "internal/logging/logging.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace vigil::file_watch {

using base::BaseOf;
using base::CleanPath;
using base::DirOf;
using base::MatchPattern;

namespace {

using base::GoQuote;

constexpr uint32_t kFileMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
// Creation is left out here: a new file being written is reported when its writer closes it, and
// one moved into place by the move.
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
// The sums are 8 + 64 + 128 + 256 + 512 = 968 and, without the 256 of IN_CREATE, 712.
static_assert(kFileMask == 968 && kDirMask == 712);
// A missing level appears by mkdir or by a rename of a prepared directory into place.
constexpr uint32_t kAppearMask = IN_CREATE | IN_MOVED_TO;

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_dir_appeared_hook;

// The hook is copied under the lock and called outside it, so a hook that sets another hook does
// not deadlock.
void RunDirAppearedHook(const std::string& dir) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_dir_appeared_hook;
  }
  if (hook) hook(dir);
}

// Lists the set bits in table order, separated by spaces; bits not in the table are dropped. For
// kDirMask the result is "IN_CLOSE_WRITE IN_MOVED_FROM IN_MOVED_TO IN_DELETE".
std::string MaskNames(uint32_t mask) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {IN_ACCESS, "IN_ACCESS"},
      {IN_MODIFY, "IN_MODIFY"},
      {IN_ATTRIB, "IN_ATTRIB"},
      {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
      {IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"},
      {IN_OPEN, "IN_OPEN"},
      {IN_MOVED_FROM, "IN_MOVED_FROM"},
      {IN_MOVED_TO, "IN_MOVED_TO"},
      {IN_CREATE, "IN_CREATE"},
      {IN_DELETE, "IN_DELETE"},
      {IN_DELETE_SELF, "IN_DELETE_SELF"},
      {IN_MOVE_SELF, "IN_MOVE_SELF"},
      {IN_UNMOUNT, "IN_UNMOUNT"},
      {IN_Q_OVERFLOW, "IN_Q_OVERFLOW"},
      {IN_IGNORED, "IN_IGNORED"},
      {IN_ISDIR, "IN_ISDIR"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((mask & bit) == 0) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

// The root needs its own case: "/" and "a" give "/a", not "//a". An empty name, as in an event
// about the watched directory itself, gives the directory.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// An inotify event copied out of the read buffer. `path` is the watched directory joined with
// `name`, and `name` is empty when the event carries none.
struct Event {
  std::string path;
  std::string name;
  uint32_t mask;
};

// Threads of one watcher and the cancellation signal they share. Every blocking wait polls the
// stop descriptor too, so Stop never waits on a quiet directory.
class Tasks {
 public:
  Tasks() : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Tasks() {
    StopAndJoin();
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  int stop_fd() const { return stop_fd_; }
  bool stopping() const { return stopping_.load(); }

  // The flag is checked under the same mutex that StopAndJoin takes to collect threads. A thread
  // is therefore either in the list before a collection or refused; once stopping, the body is
  // silently dropped.
  void Spawn(std::function<void()> body) {
    std::lock_guard lock(mu_);
    if (stopping_.load()) return;
    threads_.emplace_back([body = std::move(body)] { logging::RunWithPanicHandler(body); });
  }

  // Can be called repeatedly, as Stop followed by the destructor does: a later call finds no
  // threads left and returns. It must not run on one of these threads or in a watcher callback,
  // because the join would then wait for its own caller.
  void StopAndJoin() {
    stopping_.store(true);
    const uint64_t one = 1;
    // Nobody reads this counter back, so the descriptor stays readable and wakes every present and
    // later poll.
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof(one));
    for (;;) {
      // Threads are joined outside the lock, so a task that is just calling Spawn can get through
      // and finish. The loop repeats until a swap brings back an empty list.
      std::list<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

  // Waits for input on `fd`: true when readable, false when the watcher is stopping.
  bool WaitReadable(int fd) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop signal is tested first and wins over pending events. Anything else, including an
      // error state on `fd`, returns true and is left for the read to report.
      if (fds[1].revents & POLLIN) return false;
      return true;
    }
  }

  // Reads one batch of events; an error ends the stream.
  Result<std::vector<Event>> ReadBatch(int fd, const std::map<int, std::string>& wd_dir) const {
    // The kernel writes whole inotify_event records here, so the buffer needs their alignment for
    // the cast below.
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n;
    do {
      n = read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    // The descriptor is non-blocking; having nothing to read is an empty batch, not the end of the
    // stream.
    if (n < 0 && errno == EAGAIN) return std::vector<Event>{};
    if (n <= 0) return Fail(n == 0 ? Error("EOF") : Error::Op("read", errno));
    std::vector<Event> events;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Records vary in length: a 16-byte header is followed by `len` bytes of name. With `len` 16
      // the next record starts 32 bytes on. The name is padded with NUL bytes, so it is read as a
      // C string and not by `len`.
      p += sizeof(inotify_event) + ev->len;
      const std::string name = ev->len > 0 ? std::string(ev->name) : "";
      const auto it = wd_dir.find(ev->wd);
      // A queue overflow has no watch descriptor of its own, so it finds no directory here and its
      // path comes out empty.
      const std::string dir = it != wd_dir.end() ? it->second : "";
      events.push_back(Event{JoinPath(dir, name), name, ev->mask});
    }
    return events;
  }

 private:
  int stop_fd_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::thread> threads_;
};

// Waits until every missing level of `dir` exists, one inotify watch per level, from the nearest
// existing ancestor down. False when the wait gives up (logged) or the watcher stops.
bool WaitForDirCascade(const Tasks& tasks, const std::string& dir) {
  // Holds the absent levels from the top down. For "/a/b/c" with only "/a" present, the climb
  // below leaves "b", "c" here and `cur` at "/a".
  std::deque<std::string> missing;
  std::string cur = CleanPath(dir);
  std::optional<Error> failure;
  for (;;) {
    struct stat st {};
    if (stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) failure = Error(GoQuote(cur) + " exists but is not a directory");
      break;
    }
    // Only a missing entry justifies climbing further; a permission error, for example, says
    // nothing about whether the level exists.
    if (errno != ENOENT) {
      failure = Error::WrapText(
          "failed to stat " + GoQuote(cur) + ": " + Error::Path("stat", cur, errno).text(),
          Error::Path("stat", cur, errno));
      break;
    }
    const std::string parent = DirOf(cur);
    // A path that is its own parent has nothing above it, and without this test the climb would
    // not end.
    if (parent == cur) {
      failure = Error("no existing ancestor found for " + GoQuote(dir));
      break;
    }
    missing.push_front(std::string(BaseOf(cur)));
    cur = parent;
  }
  if (failure) {
    logging::LogWarning("Cannot find existing ancestor for {}: {}", GoQuote(dir), *failure);
    return false;
  }
  logging::LogDebug("Waiting for directory {} to appear (watching ancestor {}, {} levels deep)",
                    GoQuote(dir), GoQuote(cur), missing.size());
  // Each turn waits for one name inside `cur` and then steps down into it, so when the loop ends
  // `cur` is the full directory.
  for (const std::string& elem : missing) {
    // A fresh instance per level keeps events of the previous level out of this one. It is closed
    // on every way out of the turn.
    const int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) {
      logging::LogWarning("Failed to create inotify for {}: {}", GoQuote(cur),
                          Error::FromErrno(errno));
      return false;
    }
    // The watch must be in place before the lookup below. In the reverse order, a directory made
    // between the two would be seen by neither and the wait could last forever.
    const int wd = inotify_add_watch(ifd, cur.c_str(), kAppearMask);
    if (wd < 0) {
      logging::LogWarning("Failed to watch {}: {}", GoQuote(cur), Error::FromErrno(errno));
      close(ifd);
      return false;
    }
    const std::string next = JoinPath(cur, elem);
    struct stat st {};
    // The level may have appeared between the lookup and the watch.
    bool found = stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::map<int, std::string> wd_dir = {{wd, cur}};
    while (!found) {
      if (!tasks.WaitReadable(ifd)) {
        logging::LogDebug("Inotify read error while waiting for {} in {}: {}", GoQuote(elem),
                          GoQuote(cur), "context canceled");
        close(ifd);
        return false;
      }
      auto batch = tasks.ReadBatch(ifd, wd_dir);
      if (!batch) {
        logging::LogDebug("Inotify read error while waiting for {} in {}: {}", GoQuote(elem),
                          GoQuote(cur), batch.error());
        close(ifd);
        return false;
      }
      for (const auto& ev : *batch) found = found || ev.name == elem;
    }
    close(ifd);
    cur = next;
  }
  return true;
}

// One WatchFiles registration: one inotify instance on the parent directories, filtered to the
// registered files.
struct FileGroup {
  // All paths of the group joined with colons, used in log and error messages.
  std::string name;
  // Opened by Setup and closed by RunLoop when it ends.
  int ifd = -1;
  // Files in the same directory share one entry, since inotify returns the same descriptor when a
  // directory is added again to one instance.
  std::map<int, std::string> wd_dir;
  // Kept in the form KeyOf gives, so that they compare equal to event paths.
  std::set<std::string> paths;
  EventCallback callback;
};

// Rebuilds the path with the same JoinPath that ReadBatch uses, so a registered file and an event
// about it are spelled alike and a set lookup is enough.
std::string KeyOf(const std::string& path) {
  const std::string clean = CleanPath(path);
  return JoinPath(DirOf(clean), BaseOf(clean));
}

// Watches parent directories rather than the files themselves, so a file that is replaced by a
// rename or does not exist yet is still followed.
class FileWatcher final : public IFileWatcher {
 public:
  explicit FileWatcher(std::chrono::milliseconds debounce) : debounce_(debounce) {}
  ~FileWatcher() override { tasks_.StopAndJoin(); }

  void Stop() override {
    tasks_.StopAndJoin();
    logging::LogInfo("FileWatcher stopped successfully.");
  }

  Status WatchFiles(ActionOnAdd action, EventCallback callback,
                    const std::vector<std::string>& paths) override {
    // The checks and the split by directory finish before any watch or thread is made, so an error
    // from them registers none of the paths.
    if (!callback) return Fail("FileWatcher error: callback cannot be nil");
    for (const auto& p : paths) {
      if (p.empty()) return Fail("FileWatcher error: file path is undefined");
      if (paths_.contains(p)) {
        return Failf("FileWatcher error: {}: file path is already registered", p);
      }
    }
    std::vector<std::string> ready;
    // Grouped by missing directory: each one gets its own waiting task and later its own inotify
    // instance, while the ready files share a single one.
    std::map<std::string, std::vector<std::string>> deferred;
    for (const auto& p : paths) {
      const std::string dir = DirOf(CleanPath(p));
      struct stat st {};
      if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          deferred[dir].push_back(p);
          continue;
        }
        return Failf("FileWatcher error: failed to stat directory {}: {}", GoQuote(dir),
                     Error::Path("stat", dir, errno));
      }
      if (!S_ISDIR(st.st_mode)) {
        return Failf("FileWatcher error: {} is not a directory", GoQuote(dir));
      }
      ready.push_back(p);
    }

    if (!ready.empty()) {
      auto group = Setup(ready, callback);
      if (!group) return Fail(group.error());
      logging::LogDebug("Registered callback for {} with flags [{}]", GoQuote((*group)->name),
                        MaskNames(kFileMask));
      // The watches are already active while the callback runs on the caller's thread. A change
      // made meanwhile stays queued in inotify and is handled once the loop starts.
      if (action == kActionBlocking) {
        logging::LogTrace("Running callback for {} in blocking mode", GoQuote((*group)->name));
        callback();
      }
      paths_.insert(ready.begin(), ready.end());
      // The task holds a shared reference to the group, which must live on after this method
      // returns.
      tasks_.Spawn([this, g = *group, action] {
        if (action == kActionNonBlocking) {
          logging::LogTrace("Running callback for {} in non-blocking mode", GoQuote(g->name));
          g->callback();
        }
        RunLoop(g);
      });
    }

    for (const auto& [dir, group_paths] : deferred) {
      // Recorded before the directory exists, so registering the same path again is refused during
      // the wait as well.
      paths_.insert(group_paths.begin(), group_paths.end());
      logging::LogDebug("Deferring watch for {} — parent directory {} does not exist yet",
                        base::GoList(group_paths), GoQuote(dir));
      // `action` is not passed on: a deferred group makes no initial call. Its first callback
      // comes from an event or from a file found present after setup.
      tasks_.Spawn([this, dir, group_paths, callback] {
        if (!WaitForDirCascade(tasks_, dir)) return;
        const std::string name = Joined(group_paths, ":");
        logging::LogDebug("Directory {} appeared, setting up file watcher for {}", GoQuote(dir),
                          GoQuote(name));
        RunDirAppearedHook(dir);
        auto group = Setup(group_paths, callback);
        if (!group) {
          logging::LogWarning("Failed to create FileWatcher for {} after directory appeared: {}",
                              GoQuote(name), group.error().Unwrap());
          return;
        }
        logging::LogDebug("Registered deferred callback for {} with flags [{}]", GoQuote(name),
                          MaskNames(kFileMask));
        // A file written between the directory's creation and the watch left no event: one
        // that is already there counts as a change, since none existed at registration.
        std::string present;
        for (const auto& p : group_paths) {
          struct stat st {};
          // The first existing file is enough, because the callback takes no path and one run
          // covers the whole group.
          if (present.empty() && stat(p.c_str(), &st) == 0) present = p;
        }
        RunLoop(*group, present);
      });
    }
    return {};
  }

 private:
  Result<std::shared_ptr<FileGroup>> Setup(const std::vector<std::string>& paths,
                                           const EventCallback& callback) {
    auto g = std::make_shared<FileGroup>();
    g->name = Joined(paths, ":");
    g->callback = callback;
    const auto fail = [&](int err) {
      return Error::WrapText(
          fmt::format("FileWatcher error: failed to create FileWatcher for {}: {}",
                      GoQuote(g->name), ErrnoText(err)),
          Error::FromErrno(err));
    };
    g->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g->ifd < 0) return Fail(fail(errno));
    for (const auto& p : paths) {
      const std::string key = KeyOf(p);
      const std::string dir = DirOf(key);
      g->paths.insert(key);
      const int wd = inotify_add_watch(g->ifd, dir.c_str(), kFileMask);
      if (wd < 0) {
        // Saved at once, since close may overwrite errno.
        const int err = errno;
        close(g->ifd);
        return Fail(fail(err));
      }
      g->wd_dir[wd] = dir;
    }
    return g;
  }

  // `present`, when not empty, is a watched file that already exists and counts as a change.
  void RunLoop(const std::shared_ptr<FileGroup>& g, const std::string& present = "") {
    const std::string q = GoQuote(g->name);
    logging::LogDebug("Starting watch loop for {}", q);
    // Runs on the timer's thread, so events are still read while a callback is busy.
    Debouncer timer(debounce_, [g](const std::string& path) {
      logging::LogTrace("Running callback for {} after debounce.", GoQuote(path));
      g->callback();
    });
    if (!present.empty()) timer.Poke(present);
    for (;;) {
      if (!tasks_.WaitReadable(g->ifd)) {
        logging::LogDebug("Context cancelled for watcher on {}. Exiting loop.", q);
        break;
      }
      auto batch = tasks_.ReadBatch(g->ifd, g->wd_dir);
      if (!batch) {
        logging::LogInfo("Watcher event channel signaled EOF for {}. Exiting loop.", q);
        break;
      }
      for (const auto& ev : *batch) {
        // Other files of the same directories are none of this group's business; a queue
        // overflow may have hidden one of ours.
        if (!(ev.mask & IN_Q_OVERFLOW) && !g->paths.contains(ev.path)) continue;
        logging::LogDebug("Event received for {} with mask - {}", GoQuote(ev.path),
                          MaskNames(ev.mask));
        if (timer.Poke(ev.path)) logging::LogTrace("Debounce timer reset for {}", GoQuote(ev.path));
      }
    }
    // Drops a run that is still pending and waits for one in progress, so no callback of this
    // group starts after the loop has ended.
    if (timer.Stop()) logging::LogTrace("Timer for {} has been stopped", q);
    logging::LogTrace("Waiting watcher on {} to complete", q);
    close(g->ifd);
    logging::LogTrace("Watch loop for {} finished", q);
  }

  std::chrono::milliseconds debounce_;
  std::set<std::string> paths_;  // registration happens on the main loop's thread only
  // Its threads use the other members, so the destructor joins them before any member is
  // destroyed.
  Tasks tasks_;
};

// Watches one directory per registration and selects files by wildcard. Unlike FileWatcher it
// makes no initial call and keeps no record of what is registered, so a directory can be watched
// twice.
class PlainDirWatcher final : public IPlainDirWatcher {
 public:
  explicit PlainDirWatcher(std::chrono::milliseconds debounce) : debounce_(debounce) {}
  ~PlainDirWatcher() override { tasks_.StopAndJoin(); }

  void Stop() override {
    tasks_.StopAndJoin();
    logging::LogInfo("PlainDirWatcher stopped successfully.");
  }

  Status WatchDir(EventCallback callback, const std::string& directory,
                  const std::vector<std::string>& wildcards) override {
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(Error::Path("stat", directory, errno));
      logging::LogDebug("Deferring dir watch for {} — does not exist yet", GoQuote(directory));
      // The arguments are captured by value, as the wait may outlast the caller's strings.
      tasks_.Spawn([this, callback, directory, wildcards] {
        if (!WaitForDirCascade(tasks_, directory)) return;
        logging::LogDebug("Directory {} appeared, setting up dir watcher", GoQuote(directory));
        RunDirAppearedHook(directory);
        auto ifd = Setup(directory);
        if (!ifd) {
          logging::LogWarning("Failed to set up dir watcher for {} after directory appeared: {}",
                              GoQuote(directory), ifd.error());
          return;
        }
        // Files written right after the directory appeared, before the watch existed, left no
        // event: the ones already there count as a change.
        RunLoop(*ifd, callback, directory, wildcards, HasMatchingFile(directory, wildcards));
      });
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR));
    // Done on the caller's thread, so a failure reaches the caller and events queue up from here
    // on, even before the loop runs.
    auto ifd = Setup(directory);
    if (!ifd) return Fail(ifd.error());
    tasks_.Spawn([this, fd = *ifd, callback, directory, wildcards] {
      RunLoop(fd, callback, directory, wildcards);
    });
    return {};
  }

 private:
  // The returned descriptor belongs to the caller, which passes it to RunLoop to be closed there.
  static Result<int> Setup(const std::string& directory) {
    const int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return Fail(Error::FromErrno(errno));
    if (inotify_add_watch(ifd, directory.c_str(), kDirMask) < 0) {
      const int err = errno;
      close(ifd);
      return Fail(Error::FromErrno(err));
    }
    return ifd;
  }

  // Whether the directory holds a file (not a sub-directory) whose name matches a wildcard.
  static bool HasMatchingFile(const std::string& directory,
                              const std::vector<std::string>& wildcards) {
    DIR* d = opendir(directory.c_str());
    // A directory that cannot be opened counts as having no match; later events can still trigger
    // the callback.
    if (!d) return false;
    bool found = false;
    while (!found) {
      const dirent* e = readdir(d);
      if (!e) break;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Following symbolic links, this treats a link to a directory as a directory. An entry that
      // vanished since it was listed is skipped too.
      if (stat(JoinPath(directory, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      for (const auto& w : wildcards) {
        auto m = MatchPattern(w, name);
        // A malformed wildcard is passed over silently here; RunLoop logs it when an event is
        // matched against it.
        if (m && *m) {
          found = true;
          break;
        }
      }
    }
    closedir(d);
    return found;
  }

  void RunLoop(int ifd, const EventCallback& callback, const std::string& directory,
               const std::vector<std::string>& wildcards, bool changed = false) {
    const std::string q = GoQuote(directory);
    const std::string dir = CleanPath(directory);
    logging::LogDebug("dirs: Starting watch loop for {}, looking for {}.", q,
                      base::GoList(wildcards));
    Debouncer timer(debounce_, [callback, q](const std::string&) {
      logging::LogTrace("dirs: Running callback for {} after debounce.", q);
      callback();
    });
    if (changed) timer.Poke(directory);
    // Every event of this instance is in the one watched directory.
    const std::map<int, std::string> wd_dir;
    while (tasks_.WaitReadable(ifd)) {
      auto batch = tasks_.ReadBatch(ifd, wd_dir);
      if (!batch) break;
      bool matched = false;
      for (const auto& ev : *batch) {
        const std::string path = JoinPath(dir, ev.name);
        logging::LogDebug("dirs: Event received for {} with mask - {}", GoQuote(path),
                          MaskNames(ev.mask));
        const std::string_view name = BaseOf(path);
        // `bad` marks a malformed wildcard, which ends the matching for this name and suppresses
        // the "does not match" message. Wildcards are tried in order, so an earlier hit prevails
        // over a later malformed one.
        bool hit = false, bad = false;
        for (const auto& w : wildcards) {
          auto m = MatchPattern(w, name);
          if (!m) {
            logging::LogWarning("dirs: Failed to match {} with wildcard {}, error {}",
                                GoQuote(name), GoQuote(w), m.error());
            bad = true;
            break;
          }
          if (*m) {
            hit = true;
            break;
          }
        }
        if (!hit && !bad) {
          logging::LogDebug("Name {} does not match with wildcards {} - ignore event",
                            GoQuote(name), base::GoList(wildcards));
        }
        matched = matched || hit;
      }
      // A batch pokes the timer at most once, however many of its events matched.
      if (matched && timer.Poke(directory)) {
        logging::LogTrace("dirs: Debounce timer reset for {}.", q);
      }
    }
    // As in FileWatcher, the timer is stopped before the descriptor is closed, which also waits
    // for a running callback.
    if (timer.Stop()) logging::LogTrace("dirs: Timer for {} has been stopped", q);
    logging::LogTrace("dirs: Waiting watcher on {} to complete", q);
    close(ifd);
    logging::LogTrace("dirs: Watch loop for {} finished", q);
  }

  std::chrono::milliseconds debounce_;
  Tasks tasks_;
};

}  // namespace

std::shared_ptr<IFileWatcher> NewFileWatcher(std::chrono::milliseconds debounce) {
  return std::make_shared<FileWatcher>(debounce);
}

std::shared_ptr<IPlainDirWatcher> NewPlainDirWatcher(std::chrono::milliseconds debounce) {
  return std::make_shared<PlainDirWatcher>(debounce);
}

void SetDirAppearedHookForTesting(std::function<void(const std::string& dir)> hook) {
  // The same lock guards the copy made by RunDirAppearedHook. Passing an empty function turns the
  // hook off.
  std::lock_guard lock(g_hook_mu);
  g_dir_appeared_hook = std::move(hook);
}

}  // namespace vigil::file_watch
