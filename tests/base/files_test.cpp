/*
 * Checks the file helpers that wrap system calls: reading whole files, creating directory chains,
 * removing entries, opening for append, and stat with or without following links. Each failure
 * message is the operation, the path and the system's error text. IsNotExist tells a missing path
 * apart from every other failure.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::files {
namespace {

using testsupport::FileMode;
using testsupport::Sandbox;

// Sets the umask for one test and restores the old one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadFile, ReturnsTheWholeContentBytesIncluded) {
  Sandbox box;
  // The embedded NUL byte checks that the content is not cut off at the first zero byte.
  std::string content("a\0b\n", 4);
  content += std::string(200000, 'x');  // more than one read
  testsupport::WriteFile(box.Path("f"), content);
  auto read = ReadFile(box.Path("f"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, content);
}

TEST(ReadFile, MissingFileIsToldApartFromOtherFailures) {
  Sandbox box;
  auto missing = ReadFile(box.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + box.Path("nope") + ": no such file or directory");

  // A directory opens without error and fails only when read, hence the "read" prefix and an error
  // that is not "not exist".
  auto directory = ReadFile(box.root());
  ASSERT_FALSE(directory);
  EXPECT_FALSE(IsNotExist(directory.error()));
  EXPECT_EQ(directory.error().message(), "read " + box.root() + ": is a directory");
}

TEST(MkdirAll, CreatesEveryMissingParentWithTheMode) {
  Sandbox box;
  // With umask 0, each directory gets exactly the mode given.
  ScopedUmask mask(0);
  ASSERT_TRUE(MkdirAll(box.Path("a/b/c/"), 0755));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(IsDirectory(box.Path(dir))) << dir;
    EXPECT_EQ(FileMode(box.Path(dir)), 0755) << dir;
  }
  // Again, and with a path that goes through "..": both are already there.
  EXPECT_TRUE(MkdirAll(box.Path("a/b/c"), 0755));
  // "a/b/../b/c/d" resolves to a/b/c/d, so only d is new.
  EXPECT_TRUE(MkdirAll(box.Path("a/b/../b/c/d"), 0755));
  EXPECT_TRUE(IsDirectory(box.Path("a/b/c/d")));
}

TEST(MkdirAll, FileInTheWayIsNotADirectory) {
  Sandbox box;
  testsupport::WriteFile(box.Path("file"), "");
  // A regular file at the path itself is an error, not a directory that is already there.
  auto at = MkdirAll(box.Path("file"), 0755);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().message(), "mkdir " + box.Path("file") + ": not a directory");
  // A file partway down the path also fails, and the error is not reported as a missing path.
  auto below = MkdirAll(box.Path("file/sub/dir"), 0755);
  ASSERT_FALSE(below);
  EXPECT_FALSE(IsNotExist(below.error()));
}

TEST(Remove, RemovesFilesAndEmptyDirectoriesAndReportsAbsence) {
  Sandbox box;
  testsupport::WriteFile(box.Path("f"), "x");
  ASSERT_TRUE(MkdirAll(box.Path("empty"), 0755));
  ASSERT_TRUE(MkdirAll(box.Path("full/inner"), 0755));

  EXPECT_TRUE(Remove(box.Path("f")));
  EXPECT_FALSE(testsupport::Exists(box.Path("f")));
  EXPECT_TRUE(Remove(box.Path("empty")));
  EXPECT_FALSE(testsupport::Exists(box.Path("empty")));

  // Removing the same file a second time reports absence through IsNotExist.
  auto again = Remove(box.Path("f"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotExist(again.error()));
  EXPECT_EQ(again.error().message(), "remove " + box.Path("f") + ": no such file or directory");

  // Remove does not recurse, so a directory with content in it fails.
  auto full = Remove(box.Path("full"));
  ASSERT_FALSE(full);
  EXPECT_FALSE(IsNotExist(full.error()));
  EXPECT_EQ(full.error().message(), "remove " + box.Path("full") + ": directory not empty");
}

TEST(OpenAppend, CreatesWithModeAndAppendsToExistingContent) {
  Sandbox box;
  ScopedUmask mask(022);
  const std::string log = box.Path("log");
  {
    // The file is created with 0644 under umask 022, and the descriptor closes at the end of this
    // block.
    auto fd = OpenAppend(log, 0644);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
  }
  EXPECT_EQ(FileMode(log), 0644);
  // Reopening an existing file leaves its mode alone: it stays 0644 although 0600 is asked.
  auto fd = OpenAppend(log, 0600);
  ASSERT_TRUE(fd);
  // In append mode every write goes to the end, even right after seeking to the start.
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);  // append ignores the position
  ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
  EXPECT_EQ(testsupport::ReadFile(log), "one\ntwo\n");
  EXPECT_EQ(FileMode(log), 0644);
}

TEST(OpenAppend, ChildReceivesTheDescriptorThroughSpawnFileActions) {
  Sandbox box;
  const std::string log = box.Path("child.log");
  testsupport::WriteFile(log, "before\n");
  auto fd = OpenAppend(log, 0644);
  ASSERT_TRUE(fd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the log descriptor, so echo's line lands after the
  // existing content.
  posix_spawn_file_actions_adddup2(&actions, fd->get(), 1);
  const char* argv[] = {"/bin/echo", "from child", nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testsupport::ReadFile(log), "before\nfrom child\n");
}

TEST(OpenAppend, MissingDirectoryIsNotExist) {
  Sandbox box;
  // OpenAppend does not create missing parent directories, and the failure counts as not existing.
  auto fd = OpenAppend(box.Path("none/log"), 0644);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(IsNotExist(fd.error()));
}

TEST(Stat, FollowsLinksWhileLstatDoesNot) {
  Sandbox box;
  testsupport::WriteFile(box.Path("target"), "12345");
  ASSERT_EQ(::symlink(box.Path("target").c_str(), box.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(box.Path("gone").c_str(), box.Path("dangling").c_str()), 0);

  auto followed = Stat(box.Path("link"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  EXPECT_EQ(followed->st_size, 5);
  auto itself = Lstat(box.Path("link"));
  ASSERT_TRUE(itself);
  EXPECT_TRUE(S_ISLNK(itself->st_mode));

  // A dangling link fails Stat as not existing, while Lstat still finds the link itself;
  // IsDirectory on it is false.
  auto dangling = Stat(box.Path("dangling"));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsNotExist(dangling.error()));
  EXPECT_TRUE(Lstat(box.Path("dangling")));
  EXPECT_FALSE(IsDirectory(box.Path("dangling")));
  EXPECT_TRUE(IsDirectory(box.root()));
}

}  // namespace
}  // namespace corvane::files
