#pragma once

#include <string>
#include <vector>

// Text tables printed by the control commands.
namespace vigil::cmdtree {

// Left-aligned columns: every column but the last is as wide as its longest cell plus two
// blanks; the last column is not padded; every line ends with a newline.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows);

// A boxed table: border lines of "-" with "+" at corners and junctions above and below the
// header, between rows and at the bottom; "|" around and between cells, one blank of padding on
// each side; a cell may hold several lines (a row then spreads over as many lines). Columns are
// as wide as their widest line, counted in runes; `right_align[i]` right-aligns column i, others
// are left-aligned. No newline after the last line.
std::string BoxedTable(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<bool>& right_align = {});

}  // namespace vigil::cmdtree
