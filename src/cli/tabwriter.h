// Column alignment for plain-text tables.
#pragma once

#include <string>
#include <string_view>

namespace corvane::cli {

// Aligns the tab-separated cells of `text` (lines end at "\n"; the last line may lack one).
// Every cell followed by a tab is padded with spaces to the width of the widest such cell in its
// column plus 2, counting Unicode code points; the last cell of a line is written unchanged.
std::string AlignColumns(std::string_view text);

}  // namespace corvane::cli
