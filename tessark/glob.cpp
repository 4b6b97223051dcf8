#include "tessark/glob.h"

#include <algorithm>

namespace tessark {
namespace {

const char* kBadPattern = "syntax error in pattern";

// Matches one character class or literal at p against c; advances p. ok=false on syntax error.
bool MatchChunkChar(std::string_view& p, unsigned char c, bool& ok) {
  ok = true;
  if (p.empty()) {
    ok = false;
    return false;
  }
  char pc = p[0];
  if (pc == '[') {
    p.remove_prefix(1);
    bool negated = false;
    if (!p.empty() && p[0] == '^') {
      negated = true;
      p.remove_prefix(1);
    }
    bool matched = false;
    int n = 0;
    for (;;) {
      if (!p.empty() && p[0] == ']' && n > 0) {
        p.remove_prefix(1);
        break;
      }
      auto get = [&](unsigned char& out) -> bool {
        if (p.empty() || p[0] == '-' || p[0] == ']') return false;
        if (p[0] == '\\') {
          p.remove_prefix(1);
          if (p.empty()) return false;
        }
        out = static_cast<unsigned char>(p[0]);
        p.remove_prefix(1);
        return true;
      };
      unsigned char lo, hi;
      if (!get(lo)) {
        ok = false;
        return false;
      }
      hi = lo;
      if (!p.empty() && p[0] == '-') {
        p.remove_prefix(1);
        if (!get(hi)) {
          ok = false;
          return false;
        }
      }
      if (lo <= c && c <= hi) matched = true;
      ++n;
    }
    return matched != negated;
  }
  if (pc == '?') {
    p.remove_prefix(1);
    return c != '/';
  }
  if (pc == '\\') {
    p.remove_prefix(1);
    if (p.empty()) {
      ok = false;
      return false;
    }
    pc = p[0];
  }
  p.remove_prefix(1);
  return static_cast<unsigned char>(pc) == c;
}

// Whether the pattern (no '*') is well formed, for the trailing check after a mismatch.
bool WellFormed(std::string_view p) {
  while (!p.empty()) {
    if (p[0] == '*') {
      p.remove_prefix(1);
      continue;
    }
    bool ok;
    MatchChunkChar(p, 'a', ok);
    if (!ok) return false;
  }
  return true;
}

bool Recurse(std::string_view p, std::string_view s, bool& ok) {
  while (!p.empty()) {
    if (p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      if (p.empty()) return s.find('/') == std::string_view::npos;
      for (size_t i = 0; i <= s.size(); ++i) {
        if (i > 0 && s[i - 1] == '/') break;
        if (Recurse(p, s.substr(i), ok)) return true;
        if (!ok) return false;
      }
      return false;
    }
    if (s.empty()) {
      ok = WellFormed(p);
      return false;
    }
    bool char_ok;
    bool m = MatchChunkChar(p, static_cast<unsigned char>(s[0]), char_ok);
    if (!char_ok) {
      ok = false;
      return false;
    }
    if (!m) {
      ok = WellFormed(p);
      return false;
    }
    s.remove_prefix(1);
  }
  return s.empty();
}

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

vigil::Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  bool ok = true;
  bool m = Recurse(pattern, name, ok);
  if (!ok || !WellFormed(pattern)) return vigil::Fail(kBadPattern);
  return m;
}

vigil::Result<std::vector<std::string>> GlobFiles(const std::string& pattern,
                                                  const DirLister& list) {
  if (!WellFormed(pattern)) return vigil::Fail(kBadPattern);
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
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      auto m = GlobMatch(file, n);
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
