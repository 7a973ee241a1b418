/*
 * Checks the lexical path helpers by table: Clean normalizes a path, Join combines its non-empty
 * elements and cleans the result, Dir and Base split off the last element, IsAbs and Abs decide
 * and resolve absolute paths, and Rel finds a path from one directory to another. Apart from Abs,
 * which resolves against the working directory read with getcwd, every expectation is fixed by the
 * strings alone.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvane::filepath {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Clean, Table) {
  // Repeated slashes merge, "." elements drop, and ".." removes the element before it. At the root
  // ".." vanishes, but a leading ".." of a relative path stays. For example "abc/../../x/.."
  // becomes "." after "abc/..", then "..", then "../x", and the last ".." cancels "x", leaving
  // "..".
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"//abc//", "/abc"},
      {"./abc", "abc"},
      {"abc/./def/.", "abc/def"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"../../abc", "../../abc"},
      {"abc/../../x/..", ".."},
      {"a/../b/../c/./d//", "c/d"},
      {"..a/.b/...", "..a/.b/..."},
      {"/tmp/x/", "/tmp/x"},
  };
  // The failure message names the input, since one loop runs every case.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

TEST(Join, SkipsEmptyElementsAndCleans) {
  // Unlike Clean(""), which gives ".", joining nothing or only empty elements gives an empty
  // string.
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"/tmp/x/", "corvane"}), "/tmp/x/corvane");
  EXPECT_EQ(Join({"/home/u", ".config", "corvane"}), "/home/u/.config/corvane");
  // The joined "rel/../up/x" is cleaned, so "rel/.." cancels out.
  EXPECT_EQ(Join({"rel", "../up", "x"}), "up/x");
  EXPECT_EQ(Join({"/", "..", "etc"}), "/etc");
}

TEST(DirAndBase, Table) {
  struct DirBase {
    std::string in, dir, base;
  };
  // Base drops trailing slashes before taking the last element, so "a/b/" gives "b". Dir cleans
  // what comes before the last slash, so "a/../b" gives "."; "" and "/" map to "." and "/" for
  // both.
  const std::vector<DirBase> cases = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"a/b/c", "a/b", "c"},
      {"a/b/", "a/b", "b"},
      {"//a//b//", "/a/b", "b"},
      {"/proc/self/exe", "/proc/self", "exe"},
      {"a/../b", ".", "b"},
  };
  for (const DirBase& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
  }
}

TEST(Abs, ResolvesRelativePathsAgainstTheWorkingDirectory) {
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
  EXPECT_FALSE(IsAbs(""));

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // An absolute input is only cleaned; the working directory does not take part.
  EXPECT_EQ(*Abs("/a/./b/../c"), "/a/c");
  EXPECT_EQ(*Abs("x/y/.."), Join({cwd, "x"}));
  // An empty input resolves to the working directory itself, cleaned.
  EXPECT_EQ(*Abs(""), Clean(cwd));
}

TEST(Rel, Table) {
  struct RelCase {
    std::string base, target, want;
  };
  // Elements are compared whole, not character by character: "/ab/cd" and "/ab/cde" share only
  // "ab", so one ".." is needed. With no common prefix, as in "a/b" to "c/d", each base element
  // becomes a "..", giving "../../c/d".
  const std::vector<RelCase> ok = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/c", "../c"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c", "a", "../.."},
      {".", "a/b", "a/b"},
      {"a", ".", ".."},
      {"a/b", "./.", "../.."},
      {".", "..", ".."},
      {"../a", "../b", "../b"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/a/b/c", "/a/x/y", "../../x/y"},
      {"/ab/cd", "/ab/cde", "../cde"},
  };
  for (const RelCase& c : ok) {
    auto rel = Rel(c.base, c.target);
    ASSERT_TRUE(rel) << c.base << " -> " << c.target << ": " << rel.error().message();
    EXPECT_EQ(*rel, c.want) << c.base << " -> " << c.target;
  }

  // Each pair fails: one path is absolute and the other relative, or after the common part the
  // base still has a ".." whose name is unknown.
  const std::vector<std::pair<std::string, std::string>> impossible = {
      {"/a", "b"}, {"a", "/b"}, {"..", "a"}, {"../..", "../a"}, {"a/../..", "x"}};
  for (const auto& [base, target] : impossible) {
    auto rel = Rel(base, target);
    ASSERT_FALSE(rel) << base << " -> " << target << " gave " << *rel;
    EXPECT_EQ(rel.error().message(), "Rel: can't make " + target + " relative to " + base);
  }
}

}  // namespace
}  // namespace corvane::filepath
