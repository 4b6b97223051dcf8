/*
 * Cleans and splits slash-separated paths as plain text, without asking the file system, and
 * matches names against shell patterns. MatchPattern cuts a pattern into chunks with ScanChunk,
 * each an optional star plus the text up to the next star. MatchChunk compares one chunk with the
 * start of the name and passes on what is left. A mismatch does not end the parsing, since the
 * rest of the pattern must still be checked for syntax errors.
 */
#include "pkg/base/path.h"

#include "pkg/base/text.h"

namespace vigil::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Position in `out` that ".." may not back up past.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      // Drops the last element with its slash: "/a/b" becomes "/a". In a relative path the first
      // element goes entirely, so "a" becomes "".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to drop, so the ".." stays and `dotdot` moves behind it; "../../a" thus
        // keeps both. In a rooted path such a ".." vanishes, as "/" has no parent.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A slash goes between elements only: a rooted result of just "/" already has one, and a
      // relative one must not start with it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      size_t end = p.find('/', i);
      if (end == std::string_view::npos) end = p.size();
      out.append(p.substr(i, end - i));
      i = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string DirOf(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept for CleanPath, so that "/x" gives "/" rather than an empty text, which would
  // become ".".
  return CleanPath(p.substr(0, slash + 1));
}

std::string_view BaseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

namespace {

const Error& BadPattern() {
  static const Error e("syntax error in pattern");
  return e;
}

// Splits off the next run of "*" and the literal chunk after it.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // The escaped character is skipped, so "\*" or "\[" neither ends the chunk nor opens a
      // class.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      // A star inside brackets is an ordinary character and does not split the pattern.
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

Result<char32_t> GetEsc(std::string_view& chunk) {
  // A bare "-" or "]" cannot be a class member; it has to be escaped.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  size_t n = 0;
  const char32_t r = base::DecodeRune(chunk, n);
  if (r == 0xFFFD && n == 1) return Fail(BadPattern());
  chunk.remove_prefix(n);
  // A class still needs its "]", so running out here is an error. It also lets the caller read
  // chunk[0] without a check.
  if (chunk.empty()) return Fail(BadPattern());
  return r;
}

// Matches `chunk` against the start of `s`; on success `rest` is what follows in `s`.
Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;  // keep checking the pattern's syntax after a mismatch
  while (!chunk.empty()) {
    // Once this is set, `s` is no longer read and the loop only walks through the chunk.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = base::DecodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" closes the class only after at least one member, so "[]" falls through to GetEsc
          // and fails as malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          // A single character is a range with equal ends. The loop goes on after a hit because
          // the remaining members must be parsed too.
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails for a miss in a plain class and for a hit in a negated one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          base::DecodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte, which is enough for UTF-8 since equal runes have
          // equal bytes.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

}  // namespace

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    // A star at the end takes the whole remaining name, provided it has no slash.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    auto m = MatchChunk(chunk, name, rest);
    if (!m) return Fail(m.error());
    // The last chunk must use up the name; an earlier one may leave a rest for the chunks after
    // it.
    if (*m && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (star) {
      bool found = false;
      // The star had matched nothing so far; now it takes i + 1 bytes, stopping at a slash. For
      // "*.conf" and "rules.conf", ".conf" fits at i = 4.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto mm = MatchChunk(chunk, name.substr(i + 1), rest);
        if (!mm) return Fail(mm.error());
        if (*mm) {
          // The last chunk matched too early: "*.a" on "x.a.a" fits after "x" but leaves ".a", so
          // the search moves on to the end.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // Report a malformed rest of the pattern even when this name does not match.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      // An empty name makes a non-empty chunk fail at once, so this only checks syntax.
      if (auto e = MatchChunk(chunk, "", ignored); !e) return Fail(e.error());
    }
    return false;
  }
  // The pattern is used up, so a leftover name means no match; an empty pattern matches only "".
  return name.empty();
}

}  // namespace vigil::base
