#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"

// Lines split the way Go's bufio.Scanner splits them: at LF, a CR before the LF dropped, a last
// line without LF counted; a line of 65536 bytes or more (LF not counted) ends the reading with
// "bufio.Scanner: token too long". The callback returns false to stop early.
namespace vigil::base {

using LineFn = std::function<bool(std::string_view line)>;

Status ScanLines(std::string_view text, const LineFn& fn);
// Reads the descriptor of the file `path` to its end (or until the callback stops); a read
// failure is returned as Go's file reads word it: "read <path>: <errno text>".
Status ScanLinesFd(int fd, std::string_view path, const LineFn& fn);

}  // namespace vigil::base
