#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // an invalid byte is not space
}

// The end is read backwards; it must split runes exactly as reading forwards does.
TEST(TextTest, TrimSpaceReadsTheEndAsForwardDecodingWould) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"x\xE2\x80\xA8\xE2\x80\x80", "x"},         // U+2028, U+2000 at the end
      {"x\xE3\x80", "x\xE3\x80"},                 // a truncated U+3000 is not space
      {"x\x80\xC2\xA0", "x\x80"},                 // a stray continuation byte stays
      {"x\xA0", "x\xA0"},                         // U+00A0 without its lead byte
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},  // a four-byte rune before space
      {"\xC2\x85\xC2\x85", ""},                   // only U+0085
      {"\xE3\x80\x80\x80 ", "\x80"},              // continuation after U+3000
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
}

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(EqualFold("proxy", "PROXY"));
  EXPECT_TRUE(EqualFold("Proxy", "pRoXy"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));  // KELVIN SIGN folds to k
  EXPECT_TRUE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(EqualFold("proxy", "proxy2"));
  EXPECT_FALSE(EqualFold("tun-in", "tun_in"));
}

TEST(TextTest, QuoteMatchesGoSyntax) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/opt/my tools/sing-box", "\"/opt/my tools/sing-box\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"中文", "\"中文\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(TextTest, RuneCount) {
  EXPECT_EQ(RuneCount("名称"), 2u);
  EXPECT_EQ(RuneCount("ID"), 2u);
  EXPECT_EQ(RuneCount("a\xff"), 2u);
}

}  // namespace
}  // namespace corvane::text
