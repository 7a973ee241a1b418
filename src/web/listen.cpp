#include "web/listen.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "base/text.h"
#include "web/host_port.h"

namespace corvane::web {
namespace {

// A decimal integer with an optional sign that fits in 64 bits.
bool IsDecimalInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const std::string text(s);
  errno = 0;
  (void)std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}


}  // namespace

Result<std::string> splitListen(std::string_view listen) {
  auto split = SplitHostPort(text::TrimSpace(listen));
  if (!split) {
    return Fail(Error::Wrap("监听地址格式不正确，请使用 127.0.0.1:32080：", split.error()));
  }
  if (split->port.empty()) return Fail("监听地址缺少端口");
  if (!IsDecimalInt64(split->port)) return Fail("监听端口必须是数字");
  return std::move(split->host);
}

corvane::Status ValidateListen(std::string_view listen, bool lan) {
  auto host = splitListen(listen);
  if (!host) return Fail(host.error());
  const std::string normalized(text::TrimSpace(text::ToLowerAscii(*host)));
  if (lan) {
    if (normalized.empty()) return Fail("监听地址缺少主机");
    return {};
  }
  if (http::IsLoopbackHost(normalized)) return {};
  return Fail("Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan");
}

}  // namespace corvane::web
