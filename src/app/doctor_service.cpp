// The doctor's checks of the account service: name resolution, TCP, TLS and a reply, with the
// proxy variables that apply and the clock against the service's Date header. Every step has
// its own limit inside the doctor's overall deadline; a step that cannot be waited out (name
// resolution has no timeout of its own) runs on a thread that is left behind when it is late.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/url.h"
#include "app/doctor.h"
#include "app/doctor_internal.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using doctor::failed;
using doctor::joined;
using doctor::passed;
using doctor::warning;

// Each step's own limit, further cut by limitWithin to what remains of the doctor's context.
constexpr auto kResolveLimit = 2s;
constexpr auto kConnectLimit = 2s;
constexpr auto kRequestLimit = 3s;
// A reply slower than this is worth a warning.
constexpr auto kSlowReply = 2s;
// Clock differences up to the first are fine; beyond the second TLS certificates start to fail.
constexpr auto kClockWarning = 60s;
// Compared with the absolute difference: 61 s warns and 3601 s fails.
constexpr auto kClockFailure = 3600s;

struct Endpoint {
  std::string scheme;
  std::string host;
  // Kept as text because it goes straight to getaddrinfo as the service string.
  std::string port;
};

// The scheme, host and port of the service's base URL.
Result<Endpoint> endpointOf(const std::string& base_url) {
  CORVANE_ASSIGN_OR_RETURN(auto url, api::ParseURL(base_url));
  if ((url.Scheme != "https" && url.Scheme != "http") || !url.Authority) {
    return Fail(fmt::format("不是 http(s) 地址：{}", base_url));
  }
  std::string_view authority = *url.Authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  Endpoint e{.scheme = url.Scheme, .host = "", .port = url.Scheme == "https" ? "443" : "80"};
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("地址中的 IPv6 主机不完整");
    e.host = authority.substr(1, close - 1);
    // A port is read only when ':' directly follows ']'; anything else keeps the default port.
    if (authority.size() > close + 1 && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    // Without brackets the last colon splits host from port. With no colon, substr(0, npos) takes
    // the whole authority. "host:" leaves an empty port, so the default is kept.
    const auto colon = authority.rfind(':');
    e.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) e.port = port;
  // Catches authorities such as ":443" or "u@", which leave nothing before the port.
  if (e.host.empty()) return Fail(fmt::format("地址中没有主机：{}", base_url));
  return e;
}

// Only changes the wording of the passed DNS check. The 16-byte buffer holds either an IPv4 or an
// IPv6 address.
bool isIPLiteral(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The proxy variables that are set, and the one that applies to the service, if any, as libcurl
// chooses it: the scheme's own variable, then ALL_PROXY; NO_PROXY and loopback hosts go direct.
struct ProxySetting {
  std::vector<std::string> set;
  std::string applies;
};

bool noProxyMatches(const std::string& host) {
  // The lowercase variable wins; the uppercase one is read only when the lowercase one is empty or
  // unset.
  std::string list = process::Getenv("no_proxy");
  if (list.empty()) list = process::Getenv("NO_PROXY");
  std::size_t start = 0;
  // Using <= lets the entry after the last comma be processed. For an empty list this runs once on
  // an empty entry, skips it, and ends once start passes the size.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    std::string entry(text::TrimSpace(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    // A leading dot is dropped, so ".example.com" and "example.com" mean the same. The suffix test
    // below matches "api.example.com" but not "badexample.com", because a dot must sit just before
    // the suffix.
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (text::EqualFold(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        text::EqualFold(std::string_view(host).substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// `set` lists every proxy variable that is non-empty, whatever the host, for display. `applies`
// stays empty for a loopback host or a NO_PROXY match. Otherwise it names the first non-empty
// variable in the scheme's order; for http, HTTP_PROXY is not in that order.
ProxySetting proxySetting(const Endpoint& e) {
  ProxySetting p;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (!process::Getenv(name).empty()) p.set.emplace_back(name);
  }
  if (http::IsLoopbackHost(e.host) || noProxyMatches(e.host)) return p;
  const std::vector<const char*> order =
      e.scheme == "https"
          ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
          : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : order) {
    if (!process::Getenv(name).empty()) {
      p.applies = name;
      break;
    }
  }
  return p;
}

// The outcome of a name lookup, shared with the thread doing it, which may outlive the wait.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = 0;
  std::vector<std::pair<std::string, sockaddr_storage>> addresses;  // text form, address
  socklen_t lengths[8] = {};
};

// Resolves `host`, waiting at most `limit`. Nothing when the wait ran out.
std::optional<std::shared_ptr<Lookup>> resolve(const Endpoint& e, std::chrono::milliseconds limit) {
  auto lookup = std::make_shared<Lookup>();
  // Host and port are copied into the thread, which may outlive this call and the Endpoint it came
  // from.
  std::thread([lookup, host = e.host, port = e.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // getaddrinfo offers no timeout, which is why it runs on its own thread while the caller waits
    // with a limit.
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    // The cap of 8 keeps the lengths[8] index below in range.
    for (addrinfo* a = list; a != nullptr && lookup->addresses.size() < 8; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      // The address family picks sin_addr or sin6_addr as the source of the text form.
      const void* raw =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      ::inet_ntop(a->ai_family, raw, text, sizeof text);
      sockaddr_storage storage{};
      // Copies the whole socket address so it outlives the freeaddrinfo call below.
      std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
      lookup->lengths[lookup->addresses.size()] = a->ai_addrlen;
      lookup->addresses.emplace_back(text, storage);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    // done is set while the lock is held and before the notify, so the waiter's predicate cannot
    // miss it.
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate form copes with spurious wakeups. A false result means the limit passed first;
  // the thread keeps running and its result is dropped. A zero limit returns at once unless the
  // lookup already finished.
  if (!lookup->done_cv.wait_for(lock, limit, [&] { return lookup->done; })) return std::nullopt;
  return lookup;
}

// Connects to the first address within `limit`; the error text on failure.
std::optional<std::string> connectWithin(const sockaddr_storage& address, socklen_t length,
                                         std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns EINPROGRESS and poll can enforce the limit.
  files::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::string(std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return std::nullopt;
  }
  if (errno != EINPROGRESS) return std::string(std::strerror(errno));
  pollfd pfd{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  // A zero limit makes poll return at once, which reads as a timeout unless the socket is already
  // writable.
  const int ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  if (ready == 0) return std::string("连接超时");
  if (ready < 0) return std::string(std::strerror(errno));
  int error = 0;
  // Writability alone does not mean success; SO_ERROR carries the final outcome of the pending
  // connect, such as a refusal.
  socklen_t size = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) return std::string(std::strerror(error));
  return std::nullopt;
}

// Seconds between the service's Date header and this machine's clock (positive: ours is ahead).
std::optional<std::int64_t> clockOffset(std::string_view date) {
  std::tm tm{};
  const std::string text(date);
  // The trailing zone name after the seconds is not parsed. timegm reads the fields as UTC, so a
  // server time of 12:00:00 against a local clock at 12:01:30 UTC gives 90.
  if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return std::nullopt;
  const std::time_t theirs = ::timegm(&tm);
  if (theirs == -1) return std::nullopt;
  return static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(theirs);
}

bool looksLikeTLSFailure(const std::string& message) {
  // A case-insensitive substring test on the error text, e.g. "SSL certificate problem" matches.
  const std::string l = text::ToLowerAscii(message);
  return l.find("ssl") != std::string::npos || l.find("certificate") != std::string::npos ||
         l.find("tls") != std::string::npos;
}

}  // namespace

// Runs in order: address, proxy, DNS, TCP, TLS, reply, clock. When the direct connection failed
// and no proxy applies, the remaining checks are recorded as not checked and no request is sent.
// With a proxy in effect, the request is still made.
void CheckAccountService(const Service& service, const Context& ctx, std::vector<Check>& checks) {
  auto endpoint = endpointOf(service.APIBaseURL);
  if (!endpoint) {
    checks.push_back(failed("service_address", "账号服务地址", endpoint.error().message(),
                            "检查 CORVANE_API_BASE_URL"));
    return;
  }
  const ProxySetting proxy = proxySetting(*endpoint);
  if (proxy.set.empty()) {
    checks.push_back(passed("proxy", "代理变量", "未设置，直接连接"));
  } else if (proxy.applies.empty()) {
    checks.push_back(
        passed("proxy", "代理变量",
               fmt::format("已设置 {}，但访问账号服务不经过代理", joined(proxy.set, "、"))));
  } else {
    checks.push_back(warning(
        "proxy", "代理变量",
        fmt::format("已设置 {}，访问账号服务经过 {}", joined(proxy.set, "、"), proxy.applies),
        "下面的直连检查不代表经代理的结果；连不上时先检查代理本身"));
  }
  // Through a proxy a direct failure says little: it is a warning, not a failure.
  auto unreachable = [&](std::string id, std::string title, std::string detail,
                         std::string advice) {
    // With a proxy in effect, a direct failure is reported as a warning instead of a failure.
    return proxy.applies.empty() ? failed(id, title, detail, advice)
                                 : warning(id, title, detail, advice);
  };

  // Name resolution, then TCP to the first address.
  const std::string host_port = fmt::format("{}:{}", endpoint->host, endpoint->port);
  bool reachable = false;
  auto lookup = resolve(*endpoint, doctor::limitWithin(ctx, kResolveLimit));
  if (!lookup) {
    checks.push_back(unreachable("service_dns", "域名解析", endpoint->host + " 解析超时",
                                 "检查 DNS 设置与网络连接"));
  } else if ((*lookup)->status != 0 || (*lookup)->addresses.empty()) {
    checks.push_back(unreachable(
        "service_dns", "域名解析",
        fmt::format("{} 无法解析：{}", endpoint->host, ::gai_strerror((*lookup)->status)),
        "检查 DNS 设置与网络连接"));
  } else {
    // Only the first resolved address is tried for TCP; any others are ignored.
    const auto& [text, address] = (*lookup)->addresses.front();
    // getaddrinfo still runs for an IP literal; only the wording of the passed check differs.
    if (isIPLiteral(endpoint->host)) {
      checks.push_back(passed("service_dns", "域名解析", endpoint->host + " 是 IP 地址，无需解析"));
    } else {
      checks.push_back(
          passed("service_dns", "域名解析", fmt::format("{} → {}", endpoint->host, text)));
    }
    auto error =
        connectWithin(address, (*lookup)->lengths[0], doctor::limitWithin(ctx, kConnectLimit));
    if (error) {
      checks.push_back(unreachable("service_tcp", "TCP 连接",
                                   fmt::format("{} 连接失败：{}", host_port, *error),
                                   "检查网络连接和防火墙；服务地址见 CORVANE_API_BASE_URL"));
    } else {
      reachable = true;
      checks.push_back(passed("service_tcp", "TCP 连接", host_port + " 可以连接"));
    }
  }

  const bool tls = endpoint->scheme == "https";
  if (!reachable && proxy.applies.empty()) {
    const std::string skipped = "未检查：无法连接账号服务";
    if (tls) checks.push_back(failed("service_tls", "TLS 握手与证书", skipped, "先解决连接问题"));
    checks.push_back(failed("service_reply", "服务响应", skipped, "先解决连接问题"));
    checks.push_back(warning("clock", "系统时钟", skipped, "连接恢复后再检查一次"));
    return;
  }

  const auto started = Clock::now();
  // The request's context ends at 3 s or at the doctor's deadline, whichever comes first.
  const Context call = ctx.WithTimeout(doctor::limitWithin(ctx, kRequestLimit));
  auto response =
      http::Client().Do(call, http::Request{.method = "GET", .url = service.APIBaseURL});
  // Measured around the whole call, so the time also covers the client's own lookup, connection
  // and handshake.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  // A plain http address always warns, even when the reply came back.
  if (!tls) {
    checks.push_back(warning("service_tls", "TLS 握手与证书", "账号服务地址使用 http，连接未加密",
                             "把 CORVANE_API_BASE_URL 改为 https 地址"));
  } else if (response) {
    checks.push_back(passed("service_tls", "TLS 握手与证书", "握手成功，证书有效"));
  } else if (looksLikeTLSFailure(response.error().message())) {
    checks.push_back(failed(
        "service_tls", "TLS 握手与证书", response.error().message(),
        "检查系统时钟和 CA 证书（ca-certificates、SSL_CERT_FILE）；公司网络可能在拦截 HTTPS"));
  } else {
    checks.push_back(failed("service_tls", "TLS 握手与证书",
                            "未完成：" + response.error().message(), "检查网络连接"));
  }

  if (!response) {
    checks.push_back(failed("service_reply", "服务响应", response.error().message(),
                            "稍后重试；持续失败时检查网络或代理"));
    checks.push_back(
        warning("clock", "系统时钟", "未检查：没有收到服务的响应", "连接恢复后再检查一次"));
    return;
  }
  const std::string reply = fmt::format("HTTP {}，用时 {} ms", response->status, elapsed.count());
  // Strictly greater: 2000 ms passes and 2001 ms warns.
  if (elapsed > kSlowReply) {
    checks.push_back(warning("service_reply", "服务响应", reply, "网络较慢，登录和启动可能超时"));
  } else {
    checks.push_back(passed("service_reply", "服务响应", reply));
  }

  const auto date = response->Find("Date");
  // A missing Date header and one that does not parse both end in the same warning.
  const auto offset = date ? clockOffset(*date) : std::nullopt;
  if (!offset) {
    checks.push_back(warning("clock", "系统时钟", "服务的响应没有可读的 Date 头",
                             "确认系统时钟准确（timedatectl）"));
    return;
  }
  // The sign only picks the wording: an offset of -90 gives 90 seconds with "偏慢", meaning this
  // machine is behind.
  const auto distance = std::chrono::seconds(*offset < 0 ? -*offset : *offset);
  const std::string detail = fmt::format("与账号服务相差 {} 秒（本机{}）", distance.count(),
                                         *offset >= 0 ? "偏快" : "偏慢");
  // Exactly 3600 s still only warns; 3601 s fails.
  if (distance > kClockFailure) {
    checks.push_back(failed("clock", "系统时钟", detail,
                            "校准系统时钟（timedatectl set-ntp true），否则 TLS 证书校验会失败"));
  } else if (distance > kClockWarning) {
    checks.push_back(
        warning("clock", "系统时钟", detail, "校准系统时钟（timedatectl set-ntp true）"));
  } else {
    checks.push_back(passed("clock", "系统时钟", detail));
  }
}

}  // namespace corvane::app
