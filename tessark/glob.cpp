/*
 * Expands a wildcard pattern by splitting it at its last slash: the directory part is resolved
 * first, by recursion if it holds wildcards, and the final component is then matched against the
 * names listed in each resulting directory. Directories are read solely through the caller's
 * lister.
 */
#include "tessark/glob.h"

#include <algorithm>

#include "pkg/base/path.h"

namespace tessark {
namespace {

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

vigil::Result<std::vector<std::string>> GlobFiles(const std::string& pattern,
                                                  const DirLister& list) {
  // A malformed pattern fails before any directory is read, as Go's Glob does.
  if (auto bad = vigil::base::MatchPattern(pattern, ""); !bad) return std::unexpected(bad.error());
  size_t slash = pattern.rfind('/');
  std::string dir;
  // "/a*" splits into "/" and "a*"; with no slash, dir stays empty and the lister receives an
  // empty string.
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
    // An unreadable directory adds no matches and doesn't fail the glob.
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      auto m = vigil::base::MatchPattern(file, n);
      if (!m) return std::unexpected(m.error());
      if (!*m) continue;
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

}  // namespace tessark
