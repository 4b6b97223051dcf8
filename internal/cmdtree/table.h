#pragma once

#include <string>
#include <vector>

// Text tables printed by the control commands.
namespace vigil::cmdtree {

// Left-aligned columns: every column but the last is as wide as its longest cell plus two
// blanks; the last column is not padded; every line ends with a newline. Rendering stops once
// the text is longer than `limit` (output beyond the control reply's cap is cut anyway), so that
// a table of long cells costs no more memory than what is sent.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows,
                         size_t limit = std::string::npos);

// A boxed table: border lines of "-" with "+" at corners and junctions above and below the
// header, between rows and at the bottom; "|" around and between cells, one blank of padding on
// each side; a cell may hold several lines (a row then spreads over as many lines). Columns are
// as wide as their widest line, counted in runes; `right_align[i]` right-aligns column i, others
// are left-aligned. No newline after the last line. Rendering stops once the text is longer than
// `limit`, as for AlignedTable: every line is padded to the widest cell of its column, so one
// huge cell would otherwise multiply into every line of the table.
std::string BoxedTable(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<bool>& right_align = {}, size_t limit = std::string::npos);

}  // namespace vigil::cmdtree
