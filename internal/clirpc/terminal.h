#pragma once

#include <string>
#include <string_view>

// Text from stored data on its way to an operator's terminal.
namespace vigil::clirpc {

// Shows control characters (C0, DEL and the C1 range U+0080 to U+009F) as escapes ("\n", "\t",
// "\u001b") and bytes that are not UTF-8 as "\xNN", so that text written by hosting users
// (labels, domains) can neither start a table row of its own nor drive the terminal (move the
// cursor, retitle the window). The escapes of valid text are also JSON escapes, so JSON output
// passed through stays valid JSON with the same values. With `keep_line_breaks`, line feeds and
// tabs stay as they are (for whole outputs whose lines are the command's own).
std::string EscapeControls(std::string_view text, bool keep_line_breaks = false);

}  // namespace vigil::clirpc
