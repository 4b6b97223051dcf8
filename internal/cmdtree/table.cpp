/*
 * Lays out rows of text as plain or boxed tables. Both functions first walk through the rows to
 * find the column widths, then a second time to write them, so the rows must be complete before
 * the call. The plain table measures in bytes, the boxed one in runes. Passing the limit ends the
 * work early, and the text then goes somewhat past it rather than being cut to it.
 */
#include "internal/cmdtree/table.h"

#include <algorithm>
#include <string_view>

namespace vigil::cmdtree {

std::string AlignedTable(const std::vector<std::vector<std::string>>& rows, size_t limit) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    if (out.size() > limit) break;
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] + 2 - row[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

namespace {

// Display width of a cell line: one column per rune (labels are free text, often not ASCII).
size_t Width(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é", two bytes, counts 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string_view> Lines(std::string_view cell) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = cell.find('\n', start);
    // Without a further newline the length is huge and substr clamps it to the rest of the cell;
    // an empty cell still gives one empty line.
    out.push_back(cell.substr(start, nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

}  // namespace

std::string BoxedTable(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<bool>& right_align, size_t limit) {
  size_t cols = 0;
  for (const auto& row : rows) cols = std::max(cols, row.size());
  std::vector<size_t> widths(cols, 0);
  std::vector<std::vector<std::vector<std::string_view>>> cells(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    cells[r].resize(cols);
    for (size_t i = 0; i < rows[r].size(); ++i) {
      cells[r][i] = Lines(rows[r][i]);
      for (auto line : cells[r][i]) widths[i] = std::max(widths[i], Width(line));
    }
  }
  std::string border = "+";
  for (size_t w : widths) border.append(w + 2, '-').push_back('+');

  std::string out = border;
  for (const auto& row : cells) {
    size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      if (out.size() > limit) return out;
      out += "\n|";
      for (size_t i = 0; i < cols; ++i) {
        // Cells that are missing or have fewer lines than the row is high are filled with blanks.
        const std::string_view text = l < row[i].size() ? row[i][l] : std::string_view();
        const size_t pad = widths[i] - Width(text);
        const bool right = i < right_align.size() && right_align[i];
        out += ' ';
        if (right) out.append(pad, ' ');
        out += text;
        if (!right) out.append(pad, ' ');
        out += " |";
        if (out.size() > limit) return out;
      }
    }
    out += '\n';
    out += border;
  }
  return out;
}

}  // namespace vigil::cmdtree
