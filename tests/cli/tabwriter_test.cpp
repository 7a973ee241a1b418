#include "cli/tabwriter.h"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(AlignColumns, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ID\t名称\n7\tA\n12\tB\n", "ID  名称\n7   A\n12  B\n"},
      // Widths count code points, not bytes or display columns.
      {"名称很长\tx\nab\ty\n", "名称很长  x\nab    y\n"},
      // The last cell is written unchanged, trailing spaces and all.
      {"a\tb  \nccc\td\n", "a    b  \nccc  d\n"},
      // Lines without a tab only contribute their last cell, which is never padded.
      {"a\tbb\tc\n\tb\t\nlonger\n", "a  bb  c\n   b   \nlonger\n"},
      {"x\ty", "x  y"},
      {"no tabs\n\n", "no tabs\n\n"},
      // An invalid byte counts as one.
      {"\xff\xfe\tz\nq\tw\n", "\xff\xfe  z\nq   w\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::cli
