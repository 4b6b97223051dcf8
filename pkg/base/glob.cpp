/*
 * Expands a glob by splitting it at the last slash: the directory part is expanded first, by
 * recursion if it holds metacharacters, and the last part is then matched against the names listed
 * in each directory found. Listing goes through a callback, so the same matching runs on the real
 * file system or on made-up directories.
 */
#include "pkg/base/glob.h"

#include <dirent.h>

#include <algorithm>

#include "pkg/base/path.h"

namespace vigil::base {
namespace {

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

Result<std::vector<std::string>> GlobFiles(const std::string& pattern, const DirLister& list) {
  // A malformed pattern fails before any directory is read, as Go's Glob does.
  if (auto bad = MatchPattern(pattern, ""); !bad) return std::unexpected(bad.error());
  size_t slash = pattern.rfind('/');
  std::string dir;
  if (slash == 0) {
    dir.push_back('/');
  } else if (slash != std::string::npos) {
    dir = pattern.substr(0, slash);
  }
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  std::vector<std::string> dirs;
  if (HasMeta(dir)) {
    auto sub = GlobFiles(dir, list);
    if (!sub) return sub;
    dirs = std::move(*sub);
  } else {
    dirs.push_back(dir);
  }
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    auto names = list(d);
    // A directory that cannot be read adds nothing and is no error.
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      auto m = MatchPattern(file, n);
      if (!m) return std::unexpected(m.error());
      if (!*m) continue;
      // An empty directory part means a relative pattern, so the bare name is kept.
      if (d.empty()) {
        out.push_back(n);
      } else if (d == "/") {
        out.push_back("/" + n);
      } else {
        out.push_back(d + "/" + n);
      }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ListDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace vigil::base
