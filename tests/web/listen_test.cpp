/*
 * Checks which host:port listen addresses ValidateListen accepts and what splitListen returns for
 * them. One table holds each address with its expected verdict without --lan and with it, where
 * "ok" means accepted and anything else is the exact error message. Loopback hosts pass in both
 * modes, other hosts pass only with --lan, and malformed addresses fail the same way in both. A
 * separate case checks that a format error carries the splitter's message as its cause.
 */
#include "web/listen.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::web {
namespace {

// Compared in full against the message for a well-formed address whose host is not loopback while
// --lan is off.
constexpr const char* kLoopbackOnly =
    "Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan";
constexpr const char* kFormat = "监听地址格式不正确，请使用 127.0.0.1:32080：";

// Folds the result into one string, "ok" on success and the error message otherwise, so one table
// row can hold both outcomes as plain text.
std::string Verdict(std::string_view listen, bool lan) {
  auto result = ValidateListen(listen, lan);
  return result ? "ok" : result.error().message();
}

TEST(ValidateListenTest, AcceptsLoopbackOnlyWithoutLanAndAnyHostWithIt) {
  // The empty-host rows show the order of checks: without --lan the loopback refusal comes first,
  // and only with --lan does the missing-host error appear. A port of 99999 fails with the
  // listener's message, while a port too long to be a number fails as not numeric.
  struct Case {
    std::string listen;
    std::string without_lan;
    std::string with_lan;
  } cases[] = {
      {"127.0.0.1:32080", "ok", "ok"},
      {"localhost:32080", "ok", "ok"},
      {"LOCALHOST:32080", "ok", "ok"},
      {"LocalHost:0", "ok", "ok"},
      {"[::1]:32080", "ok", "ok"},
      {"127.0.0.2:32080", "ok", "ok"},
      {"127.255.255.254:1", "ok", "ok"},
      {"[::ffff:127.0.0.1]:32080", "ok", "ok"},
      {"[::FFFF:127.9.0.1]:32080", "ok", "ok"},
      {"  127.0.0.1:32080\n", "ok", "ok"},  // space around the whole address is ignored
      // Refused before anything is printed, in the listener's own words.
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port",
       "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:+80", "ok", "ok"},
      {"0.0.0.0:32080", kLoopbackOnly, "ok"},
      {"192.168.1.5:32080", kLoopbackOnly, "ok"},
      {"[::]:32080", kLoopbackOnly, "ok"},
      {"[::ffff:10.0.0.1]:32080", kLoopbackOnly, "ok"},
      {"128.0.0.1:32080", kLoopbackOnly, "ok"},
      {"localhost.:32080", kLoopbackOnly, "ok"},
      {"mybox.lan:32080", kLoopbackOnly, "ok"},
      {"[fe80::1%eth0]:32080", kLoopbackOnly, "ok"},  // a zone is no plain IP address
      {":32080", kLoopbackOnly, "监听地址缺少主机"},
      {"[]:32080", kLoopbackOnly, "监听地址缺少主机"},
      {"127.0.0.1:", "监听地址缺少端口", "监听地址缺少端口"},
      {"127.0.0.1:http", "监听端口必须是数字", "监听端口必须是数字"},
      {"127.0.0.1:1.5", "监听端口必须是数字", "监听端口必须是数字"},
      {"127.0.0.1:99999999999999999999", "监听端口必须是数字", "监听端口必须是数字"},
      {"127.0.0.1", std::string(kFormat) + "address 127.0.0.1: missing port in address",
       std::string(kFormat) + "address 127.0.0.1: missing port in address"},
      {"::1:32080", std::string(kFormat) + "address ::1:32080: too many colons in address",
       std::string(kFormat) + "address ::1:32080: too many colons in address"},
      {"[::1:32080", std::string(kFormat) + "address [::1:32080: missing ']' in address",
       std::string(kFormat) + "address [::1:32080: missing ']' in address"},
      {"", std::string(kFormat) + "address : missing port in address",
       std::string(kFormat) + "address : missing port in address"},
  };
  // Each row runs in both modes, and the quoted address streamed after a failure identifies the
  // row, including the one with surrounding whitespace.
  for (const auto& c : cases) {
    EXPECT_EQ(Verdict(c.listen, false), c.without_lan) << '"' << c.listen << '"';
    EXPECT_EQ(Verdict(c.listen, true), c.with_lan) << '"' << c.listen << "\" --lan";
  }
}

TEST(ValidateListenTest, FormatErrorKeepsTheSplittersMessageAsItsCause) {
  auto result = ValidateListen("127.0.0.1", false);
  ASSERT_FALSE(result);
  // This guards the dereference on the next line, so a missing cause stops the test instead of
  // reading through null.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "address 127.0.0.1: missing port in address");
}

// The host comes back without brackets or surrounding spaces and with its case kept, and an empty
// host is a success holding "" rather than an error.
TEST(SplitListenTest, ReturnsTheHostWithoutBrackets) {
  EXPECT_EQ(splitListen("[::1]:32080").value(), "::1");
  EXPECT_EQ(splitListen(" Example.LAN:80 ").value(), "Example.LAN");
  EXPECT_EQ(splitListen(":80").value(), "");
}

}  // namespace
}  // namespace corvane::web
