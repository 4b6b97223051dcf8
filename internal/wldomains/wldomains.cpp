/*
 * Decides whether a URL's host is on a whitelist read from a text file. UpdateList scans the file
 * into local sets, with ParseLine splitting up the lines, and swaps them into one process-wide
 * state only after the whole scan has succeeded. In reads that state under the shared lock and
 * tries the exact names first, then the suffixes. InitWhitelistedDomains does the first load and
 * lets the watcher repeat it, so lookups and reloads may overlap.
 */
#include "internal/wldomains/wldomains.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "internal/logging/logging.h"
#include "internal/wraps/wrapped_request.h"
#include "pkg/base/lines.h"
#include "pkg/base/text.h"

namespace vigil::wldomains {

namespace {

// A reader-writer lock that lets a waiting writer in ahead of new readers, so that a reload is
// not starved by request traffic.
class WriterPreferringLock {
 public:
  WriterPreferringLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // With glibc this non-recursive kind makes new readers wait behind a queued writer. A thread
    // must therefore not take the shared lock twice: the second request could wait for a writer
    // that is waiting for the first.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Entries are lower case, and those in suffix start with a dot. When allow_all is set, both sets
// are empty.
struct Lists {
  WriterPreferringLock mu;
  std::unordered_set<std::string> exact;
  std::unordered_set<std::string> suffix;
  bool allow_all = false;
};

Lists& State() {
  static auto* s = new Lists();  // process-wide, never destroyed
  return *s;
}

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string Lower(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

// pattern is a view into line and is set before the rest is checked, so it may be used only when
// the result is true. "*.sub.test 1 # x" gives "*.sub.test" and on; "junk.test 1 junk" is rejected
// at the second word.
bool ParseLine(std::string_view line, std::string_view& pattern, bool& on) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  const size_t p0 = i;
  while (i < line.size() && !IsSpace(line[i])) ++i;
  if (i == p0) return false;
  pattern = line.substr(p0, i - p0);
  const size_t ws = i;
  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i == ws) return false;
  const size_t d0 = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == d0) return false;
  const std::string_view number = line.substr(d0, i - d0);
  if (i < line.size() && line[i] == ';') ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size()) {
    if (line[i] != '#') return false;
    // ".*" does not cross a line feed.
    if (line.find('\n', i) != std::string_view::npos) return false;
  }
  // Compared as text, so "0" switches the entry off while "00" leaves it on.
  on = number != "0";
  return true;
}

Status UpdateList(const std::string& path) {
  logging::LogInfo("Loading white list domain config file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Path("open", path, errno));
  }
  std::unordered_set<std::string> exact, suffix;
  bool allow_all = false;
  auto st = base::ScanLinesFd(fd, path, [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    std::string_view pattern;
    bool on = false;
    if (!ParseLine(line, pattern, on) || !on) return true;
    // A lone star drops everything gathered so far, and returning false ends the scan, so later
    // lines are not looked at.
    if (pattern == "*") {
      exact.clear();
      suffix.clear();
      allow_all = true;
      return false;
    }
    if (pattern.starts_with("*.")) {
      if (pattern.size() == 2) {
        logging::LogWarning("Skipping invalid prefix mask pattern in {}", base::GoQuote(line));
      } else {
        // "*.sub.test" is stored as ".sub.test": it covers a.sub.test but not sub.test itself.
        suffix.insert(Lower(pattern.substr(1)));
      }
    } else if (pattern.starts_with(".")) {
      if (pattern.size() == 1) {
        logging::LogWarning("Skipping invalid special prefix pattern {}", base::GoQuote(line));
      } else {
        // ".dot.test" goes into both sets, so it covers dot.test and every name below it.
        exact.insert(Lower(pattern.substr(1)));
        suffix.insert(Lower(pattern));
      }
    } else if (pattern.find('*') != std::string_view::npos) {
      logging::LogWarning("Skipping unsupported pattern {}", base::GoQuote(line));
    } else {
      exact.insert(Lower(pattern));
    }
    return true;
  });
  ::close(fd);
  if (!st) return st;
  auto& s = State();
  // The lock is released before the locals are destroyed, so the swapped-out sets are freed
  // without holding up readers.
  std::lock_guard lk(s.mu);
  s.exact.swap(exact);
  s.suffix.swap(suffix);
  s.allow_all = allow_all;
  return {};
}

bool In(std::string_view url) {
  auto& s = State();
  std::shared_lock lk(s.mu);
  if (s.allow_all) {
    logging::LogTrace("No check for whitelisted domains - allowing all!");
    return true;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string host;
  if (!wraps::HostnameOf(rest.substr(0, end), host)) return false;
  host = Lower(host);
  if (s.exact.contains(host)) {
    logging::LogTrace("Found exact match for {}", base::GoQuote(host));
    return true;
  }
  // Tries the tail at each dot, longest first: a.b.sub.test looks up ".b.sub.test", then
  // ".sub.test", then ".test".
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    const std::string tail = host.substr(dot);
    if (s.suffix.contains(tail)) {
      logging::LogTrace("Found suffix match {} for hostname {}", base::GoQuote(tail),
                        base::GoQuote(host));
      return true;
    }
  }
  logging::LogTrace("Domain {} is not whitelisted", base::GoQuote(host));
  return false;
}

Status InitWhitelistedDomains(const std::string& path,
                              std::shared_ptr<file_watch::IFileWatcher> watcher) {
  if (auto st = UpdateList(path); !st) return st;
  if (!watcher) return {};
  // The callback runs after this function has returned, so it holds its own copy of path. A reload
  // that fails leaves the last good lists in force.
  return watcher->WatchFiles(file_watch::kActionNone, [path] { (void)UpdateList(path); }, {path});
}

}  // namespace vigil::wldomains
