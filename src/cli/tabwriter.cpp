/*
 * Aligns tab-separated text into columns. SplitLines cuts the input into lines and cells that are
 * views into the caller's text. AlignColumns then pads each tab-ended cell to its column's widest,
 * counted in code points.
 */
#include "cli/tabwriter.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace corvane::cli {
namespace {

constexpr std::size_t kPadding = 2;

// newline records whether the line ended in "\n", so a final line without one is written back
// without one.
struct Line {
  std::vector<std::string_view> cells;
  bool newline = false;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    std::size_t end = text.find('\n');
    std::string_view content = text.substr(0, end);
    line.newline = end != std::string_view::npos;
    text.remove_prefix(line.newline ? end + 1 : text.size());
    for (;;) {
      std::size_t tab = content.find('\t');
      // A line without a tab is one cell, and "a\tb\t" gives "a", "b" and an empty last cell.
      line.cells.push_back(content.substr(0, tab));
      if (tab == std::string_view::npos) break;
      content.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string AlignColumns(std::string_view text) {
  const std::vector<Line> lines = SplitLines(text);

  // widths[c] is the widest tab-terminated cell of column c.
  std::vector<std::size_t> widths;
  for (const Line& line : lines) {
    for (std::size_t c = 0; c + 1 < line.cells.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], text::RuneCount(line.cells[c]));
    }
  }

  std::string out;
  out.reserve(text.size() + lines.size() * widths.size() * (kPadding + 8));
  for (const Line& line : lines) {
    for (std::size_t c = 0; c < line.cells.size(); ++c) {
      out += line.cells[c];
      if (c + 1 < line.cells.size()) {
        // The pad is the width plus 2 minus the cell's length, so "ab" in a column 5 wide gets 5
        // spaces.
        out.append(widths[c] + kPadding - text::RuneCount(line.cells[c]), ' ');
      }
    }
    if (line.newline) out += '\n';
  }
  return out;
}

}  // namespace corvane::cli
