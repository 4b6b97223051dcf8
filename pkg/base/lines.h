#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "pkg/base/error.h"

// Lines split the way Go's bufio.Scanner splits them: at LF, a CR before the LF dropped, a last
// line without LF counted; a line of 65536 bytes or more (LF not counted) ends the reading with
// "bufio.Scanner: token too long". The callback returns false to stop early.
namespace vigil::base {

using LineFn = std::function<bool(std::string_view line)>;

// Go's default token limit; a reader that set a larger buffer passes its own (a line of
// `max_line` bytes or more then fails the same way).
inline constexpr size_t kMaxScanLine = 65536;

Status ScanLines(std::string_view text, const LineFn& fn, size_t max_line = kMaxScanLine);
// Reads the descriptor of the file `path` to its end (or until the callback stops); a read
// failure is returned as Go's file reads word it: "read <path>: <errno text>".
Status ScanLinesFd(int fd, std::string_view path, const LineFn& fn, size_t max_line = kMaxScanLine);

}  // namespace vigil::base
