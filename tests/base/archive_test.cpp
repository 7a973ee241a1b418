/*
 * Checks the archive writer. Tar turns named entries with contents and modes into a tar stream
 * stamped with one modification time, and Gzip compresses it. The result must unpack through the
 * system tar with every content and mode intact. Tar must also refuse entry names that are empty,
 * absolute, climb with "..", or are longer than 100 bytes.
 */
#include "base/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::archive {
namespace {

// The archive is checked by the system's tar, which is what a user unpacks it with.
TEST(Archive, SystemTarUnpacksWhatIsWritten) {
  testsupport::Sandbox box;
  // The entries cover an empty file, one that exactly fills a 512-byte block, multibyte text, and
  // a file spanning many blocks.
  const std::vector<TarEntry> entries = {
      {"folder/empty.txt", "", 0644},
      {"folder/exactly-one-block.bin", std::string(512, 'a'), 0600},
      {"folder/text.txt", "第一行\nsecond line\n", 0640},
      {"folder/large.bin", std::string(70000, '\x01') + "end", 0644},
  };
  auto tar = Tar(entries, 1700000000);
  ASSERT_TRUE(tar) << tar.error().message();
  // A tar stream is made of whole 512-byte blocks, headers and padding included.
  EXPECT_EQ(tar->size() % 512, 0u);
  auto gz = Gzip(*tar);
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_LT(gz->size(), tar->size());
  testsupport::WriteFile(box.Path("a.tar.gz"), *gz);

  const std::string out = box.Path("out");
  std::filesystem::create_directories(out);
  auto unpack = testsupport::Run("/usr/bin/tar", {"-xzf", box.Path("a.tar.gz"), "-C", out});
  ASSERT_EQ(unpack.exit_code, 0) << unpack;
  for (const TarEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(testsupport::ReadFile(out + "/" + entry.name), entry.content);
    EXPECT_EQ(testsupport::FileMode(out + "/" + entry.name), static_cast<int>(entry.mode));
  }
  auto listing = testsupport::Run("/usr/bin/tar", {"--full-time", "-tvzf", box.Path("a.tar.gz")});
  // The timestamp passed to Tar must reach each header, so the listing with full times shows the
  // day it falls on.
  EXPECT_THAT(listing.out, ::testing::HasSubstr("2023-11-14"));
}

TEST(Archive, RefusesNamesThatEscapeOrDoNotFit) {
  for (const std::string& name : {std::string(), std::string("/etc/passwd"), std::string("../up"),
                                  std::string("a/../../b"), std::string(101, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Tar({{name, "x", 0644}}, 0));
  }
  // A name of exactly 100 bytes still fits, and "a..b" is allowed because ".." is refused only as
  // a whole path component.
  EXPECT_TRUE(Tar({{std::string(100, 'n'), "x", 0644}, {"a..b/c", "", 0644}}, 0));
}

}  // namespace
}  // namespace corvane::archive
