/*
 * Checks console listen addresses and settles the port they will be served on, before anything is
 * opened. splitListen parses and range-checks the "host:port" text, ValidateListen adds the host
 * rule (loopback only unless LAN access is on), and PrepareListen runs that check, then turns port
 * 0 into a concrete port found by binding a throwaway socket once.
 */
#include "web/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "web/host_port.h"

namespace corvane::web {
namespace {

// A port the system has free on `host` right now: bound for a moment with port 0, then let go.
Result<int> FreePort(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
      rc != 0) {
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  // Only the first address the lookup returns is bound; the socket closes when `fd` leaves scope,
  // so the port is released again.
  files::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError(errno, "socket", host));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Fail(ErrnoError(errno, "bind", host));
  }
  // getsockname fills the family that was bound, so the port is read from the IPv6 or IPv4 layout
  // to match.
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

Result<std::string> splitListen(std::string_view listen) {
  auto split = SplitHostPort(text::TrimSpace(listen));
  if (!split) {
    return Fail(Failure::Wrap("监听地址格式不正确，请使用 127.0.0.1:32080：", split.error()));
  }
  if (split->port.empty()) return Fail("监听地址缺少端口");
  // A decimal integer with an optional sign that fits in 64 bits.
  const std::optional<std::int64_t> port = text::ParseInteger<std::int64_t>(split->port);
  if (!port) return Fail("监听端口必须是数字");
  // Refused here, as the listener would refuse it, so that nothing is printed or started first.
  if (*port < 0 || *port > 65535) {
    return Fail("listen tcp " + std::string(text::TrimSpace(listen)) + ": address " + split->port +
                ": invalid port");
  }
  return std::move(split->host);
}

Result<std::string> PrepareListen(std::string_view listen, bool lan) {
  CORVANE_TRY(ValidateListen(listen, lan));
  const std::string_view trimmed = text::TrimSpace(listen);
  CORVANE_ASSIGN_OR_RETURN(auto split, SplitHostPort(trimmed));
  // The port already parsed in ValidateListen; any nonzero value keeps the trimmed text as given,
  // while "0", "00" or "+0" fall through to pick a free port.
  if (text::ParseInteger<std::int64_t>(split.port) != 0) return std::string(trimmed);
  Result<int> port = FreePort(split.host);
  if (!port) return Fail(Failure::Wrap("监听地址不可用：", port.error()));
  // A host with a colon is IPv6; SplitHostPort dropped its brackets, so they are put back.
  const bool bracketed = split.host.find(':') != std::string::npos;
  return (bracketed ? "[" + split.host + "]" : split.host) + ":" + std::to_string(*port);
}

Result<void> ValidateListen(std::string_view listen, bool lan) {
  CORVANE_ASSIGN_OR_RETURN(auto host, splitListen(listen));
  // Lowercased and trimmed, so "LOCALHOST" matches the loopback check.
  const std::string normalized(text::TrimSpace(text::ToLowerAscii(host)));
  if (lan) {
    if (normalized.empty()) return Fail("监听地址缺少主机");
    return {};
  }
  if (http::IsLoopbackHost(normalized)) return {};
  return Fail("Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan");
}

}  // namespace corvane::web
