#pragma once

#include <string>
#include <vector>

// Text tables printed by the control commands.
namespace vigil::cmdtree {

// Left-aligned columns: every column but the last is as wide as its longest cell plus two
// blanks; the last column is not padded; every line ends with a newline.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace vigil::cmdtree
