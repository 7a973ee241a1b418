// Whole-file replacement that no reader and no killed writer can tear, and the advisory lock
// that serialises starts across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::files {
namespace {

using namespace std::chrono_literals;
using testsupport::FileMode;
using testsupport::Sandbox;
namespace fs = std::filesystem;

// Sets the process umask for one scope and restores the previous mask on exit. The umask is
// process-wide, so it affects every file created in the meantime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Names in `dir` other than `keep`: what a write left behind.
std::vector<std::string> OtherEntries(const std::string& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename());
  }
  return names;
}

// Two large contents, so that writing either takes long enough for a reader or a kill to land
// in the middle of it.
std::string Content(char fill) { return "{\"v\":\"" + std::string(1 << 20, fill) + "\"}\n"; }

TEST(WriteFileAtomic, ModeOfNewAndExistingFiles) {
  // want is the mode expected after the write. existing_mode describes the file beforehand, if
  // there is one.
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file yet
    mode_t mode;
    ExistingMode rule;
    mode_t umask;
    int want;
  } cases[] = {
      {"new file takes the mode less the umask", -1, 0644, ExistingMode::kKeep, 022, 0644},
      {"a tight umask applies to a new file", -1, 0644, ExistingMode::kKeep, 077, 0600},
      {"an existing file keeps its mode", 0640, 0644, ExistingMode::kKeep, 022, 0640},
      {"a loose existing file never keeps its looseness", 0666, 0600, ExistingMode::kKeep, 022,
       0600},
      {"replace tightens a loose file", 0644, 0600, ExistingMode::kReplace, 022, 0600},
      {"replace ignores the umask", -1, 0644, ExistingMode::kReplace, 077, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string path = box.Path("f.json");
    if (c.existing_mode >= 0) testsupport::WriteFile(path, "old", c.existing_mode);
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(WriteFileAtomic(path, "new", c.mode, c.rule));
    EXPECT_EQ(testsupport::ReadFile(path), "new");
    EXPECT_EQ(FileMode(path), c.want);
    // The sandbox root holds a "home" entry of its own, so that is the only other name allowed;
    // anything more would be a leftover temporary file.
    EXPECT_EQ(OtherEntries(box.root(), "f.json"), std::vector<std::string>{"home"});
  }
}

TEST(WriteFileAtomic, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  Sandbox box;
  testsupport::WriteFile(box.Path("real/settings.json"), "old", 0640);
  ASSERT_EQ(::symlink(box.Path("real/settings.json").c_str(), box.Path("link.json").c_str()), 0);
  // The link is replaced by a regular file with the requested mode, while the file it pointed to
  // keeps its old content and its 0640 mode.
  ASSERT_TRUE(WriteFileAtomic(box.Path("link.json"), "new", 0644, ExistingMode::kKeep));
  struct stat st;
  ASSERT_EQ(::lstat(box.Path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the file";
  EXPECT_EQ(testsupport::ReadFile(box.Path("link.json")), "new");
  EXPECT_EQ(FileMode(box.Path("link.json")), 0644);
  EXPECT_EQ(testsupport::ReadFile(box.Path("real/settings.json")), "old");
  EXPECT_EQ(FileMode(box.Path("real/settings.json")), 0640);
}

TEST(WriteFileAtomic, AnExistingFileKeepsItsOwner) {
  // Giving a file to another owner needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged writer can give a file away";
  // A user's file rewritten by root (sudo with the user's HOME) stays the user's.
  Sandbox box;
  const std::string path = box.Path("session.json");
  testsupport::WriteFile(path, "old", 0600);
  // The file is handed to 65534 first, so that keeping the owner can be told apart from the file
  // becoming root's.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600, ExistingMode::kReplace));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(testsupport::ReadFile(path), "new");
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFileAndTheOldFileAlone) {
  Sandbox box;
  // A directory where the file belongs: the rename fails after the data was written.
  ASSERT_TRUE(MkdirAll(box.Path("dir/state.json/inner"), 0755));
  // The data is written first and the rename comes last, so a non-empty directory at the target
  // makes only that final step fail, and no temporary file may remain.
  auto blocked = WriteFileAtomic(box.Path("dir/state.json"), "x", 0644, ExistingMode::kKeep);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "rename " + box.Path("dir/state.json") + ": is a directory");
  EXPECT_TRUE(OtherEntries(box.Path("dir"), "state.json").empty());

  // Without the parent directory, the very first open fails and is reported as not existing.
  auto missing = WriteFileAtomic(box.Path("none/f"), "x", 0644, ExistingMode::kKeep);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "open " + box.Path("none/f") + ": no such file or directory");
}

TEST(WriteFileAtomic, ReadersNeverSeeAPartialFile) {
  Sandbox box;
  const std::string path = box.Path("settings.json");
  const std::string a = Content('a'), b = Content('b');
  ASSERT_TRUE(WriteFileAtomic(path, a, 0644, ExistingMode::kKeep));

  // Writers are processes of their own, forked before any thread of this test exists.
  std::vector<pid_t> writers;
  for (int w = 0; w < 3; ++w) {
    // In a process that forks while other threads run, the child gets only the calling thread, so
    // the writers are forked before the reader threads start.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 60; ++i) {
        // Each writer alternates between a and b, and the writer index shifts which one comes
        // first, so the file keeps changing under the readers.
        if (!WriteFileAtomic(path, (i + w) % 2 ? a : b, 0644, ExistingMode::kKeep)) _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto content = ReadFile(path);
        // A read counts as torn if it fails or returns anything other than one of the two whole
        // contents.
        if (!content || (*content != a && *content != b)) ++torn;
        ++reads;
      }
    });
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Readers stop only after every writer has exited, so their reads overlap the whole run of
  // writes.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_TRUE(OtherEntries(box.root(), "settings.json") == std::vector<std::string>{"home"});
}

TEST(WriteFileAtomic, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  Sandbox box;
  const std::string path = box.Path("vpn-state.json");
  const std::string a = Content('a'), b = Content('b');
  ASSERT_TRUE(WriteFileAtomic(path, a, 0644, ExistingMode::kKeep));
  std::mt19937 rng(std::random_device{}());
  // A random delay of 0 to 30000 microseconds lets the 40 kills land at different points of a
  // write.
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child rewrites forever, so only the kill ends it.
      for (int i = 0;; ++i) (void)WriteFileAtomic(path, i % 2 ? a : b, 0644, ExistingMode::kKeep);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    auto content = ReadFile(path);
    ASSERT_TRUE(content) << content.error().message();
    // After SIGKILL the target must hold one whole content, never a mixture of the two or a
    // truncated file.
    ASSERT_TRUE(*content == a || *content == b)
        << "round " << round << ": " << content->size() << " bytes";
  }
  // A killed writer may leave its temporary file behind, but under a name of its own.
  for (const std::string& name : OtherEntries(box.root(), "vpn-state.json")) {
    if (name != "home") {
      // A leftover file must start with a dot, the target's name and ".tmp-", so it can never be
      // mistaken for the target itself.
      EXPECT_EQ(name.rfind(".vpn-state.json.tmp-", 0), 0u) << name;
    }
  }
}

TEST(LockFile, SecondHolderWaitsUntilTheFirstLetsGo) {
  Sandbox box;
  const std::string path = box.Path("vpn.lock");
  {
    ScopedUmask mask(022);
    // Background has no deadline, so this first attempt waits as long as needed; under umask 022
    // the new lock file gets 0644.
    auto first = LockFile(path, 0644, Context::Background());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(FileMode(path), 0644);

    // Another descriptor, even in this process, has to wait: the lock belongs to the open file.
    auto second = LockFile(path, 0644, Context::Background().WithTimeout(200ms));
    // The second attempt gives up after its 200 ms deadline with the context's own error message
    // rather than a lock error.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "context deadline exceeded");

    // A child started meanwhile does not carry the lock with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Assigning an empty FileLock drops the one held, which releases the lock.
    first = FileLock();  // released while the child still runs
    auto third = LockFile(path, 0644, Context::Background().WithTimeout(1s));
    EXPECT_TRUE(third) << third.error().message();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // Releasing the lock leaves the file itself in place.
  EXPECT_TRUE(testsupport::Exists(path)) << "the lock file stays";
}

TEST(LockFile, ADeadHolderReleasesTheLock) {
  Sandbox box;
  const std::string path = box.Path("web.lock");
  int ready[2];
  // The pipe lets the parent wait until the child has actually tried the lock, instead of guessing
  // with a sleep.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = LockFile(path, 0644, Context::Background());
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(c, 'y');
  // The live child holds the lock, so this attempt runs out its 100 ms.
  EXPECT_FALSE(LockFile(path, 0644, Context::Background().WithTimeout(100ms)));
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  // Once the holder is dead and reaped, the lock is free again without the file being removed.
  EXPECT_TRUE(LockFile(path, 0644, Context::Background().WithTimeout(1s)));
}

}  // namespace
}  // namespace corvane::files
