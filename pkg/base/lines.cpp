/*
 * Splits text into lines and hands each to a callback, from memory or from a descriptor. Both
 * entry points share EmitLines for lines ended by LF and EmitLast for what remains at the end. The
 * descriptor reader carries an unfinished line over to the next read.
 */
#include "pkg/base/lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vigil::base {

namespace {

constexpr const char* kTooLong = "bufio.Scanner: token too long";

// Hands every complete line of `buf` from `start` to fn; returns the offset after the last
// LF, or npos when fn stopped or a line was too long (`st` then says which).
size_t EmitLines(std::string_view buf, const LineFn& fn, size_t max_line, Status& st,
                 bool& stopped) {
  size_t start = 0;
  for (size_t nl; (nl = buf.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = buf.substr(start, nl - start);
    // Checked before the CR is dropped, so with a limit of 8 "1234567\r" is already too long.
    if (line.size() >= max_line) {
      st = Fail(kTooLong);
      return std::string_view::npos;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) {
      stopped = true;
      return std::string_view::npos;
    }
  }
  return start;
}

Status EmitLast(std::string_view rest, const LineFn& fn, size_t max_line) {
  if (rest.empty()) return {};
  if (rest.size() >= max_line) return Fail(kTooLong);
  if (rest.back() == '\r') rest.remove_suffix(1);
  // The callback's answer no longer matters, as no line follows.
  fn(rest);
  return {};
}

}  // namespace

Status ScanLines(std::string_view text, const LineFn& fn, size_t max_line) {
  Status st;
  bool stopped = false;
  size_t end = EmitLines(text, fn, max_line, st, stopped);
  if (end == std::string_view::npos) return st;
  return EmitLast(text.substr(end), fn, max_line);
}

Status ScanLinesFd(int fd, std::string_view path, const LineFn& fn, size_t max_line) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", path, errno));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    Status st;
    bool stopped = false;
    size_t end = EmitLines(buf, fn, max_line, st, stopped);
    // An early stop by the callback leaves `st` at success, so only a long line is reported as a
    // failure.
    if (end == std::string_view::npos) return st;
    buf.erase(0, end);
    // An unfinished line fails as soon as it reaches the limit, which keeps the buffer from
    // growing with a file that has no LF.
    if (buf.size() >= max_line) return Fail(kTooLong);
  }
  return EmitLast(buf, fn, max_line);
}

}  // namespace vigil::base
