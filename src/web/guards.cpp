#include "web/guards.h"

#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "web/host_port.h"
#include "web/reply.h"

namespace corvane::web {
namespace {

constexpr std::string_view kBadHost = "拒绝访问：请通过 IP 地址或 localhost 访问 Web UI";
constexpr std::string_view kCrossSite = "拒绝跨站请求：只接受来自本 Web UI 页面的操作";

// True for localhost or an IP address, with an optional ":<port>" (IPv6 in brackets).
bool IsAllowedHost(std::string_view host_header) {
  std::string host;
  if (host_header.starts_with('[') && host_header.ends_with(']')) {
    host = std::string(host_header.substr(1, host_header.size() - 2));
    return host.find(':') != std::string::npos && IsIPLiteral(host);
  }
  if (host_header.find(':') == std::string_view::npos) {
    host = std::string(host_header);
  } else {
    auto split = SplitHostPort(host_header);
    if (!split || !(split->port.empty() || text::IsDigits(split->port))) return false;
    host = std::move(split->host);
  }
  return text::ToLowerAscii(host) == "localhost" || IsIPLiteral(host);
}

bool MayChangeState(const Request& request) {
  return request.method != "GET" && request.method != "HEAD";
}

// Judged on the decoded path, as routing is; a path that does not decode counts as the API's.
bool IsAPIRequest(const Request& request) {
  const auto path = RequestPath(request.target);
  return !path || path->starts_with("/api/");
}

// True when the browser says the request comes from a page of this origin, or from the user
// (typed address, bookmark); an absent header means no browser sent it.
bool FromOwnOriginOrUser(const std::string* fetch_site) {
  if (fetch_site == nullptr) return true;
  const std::string site = text::ToLowerAscii(*fetch_site);
  return site == "same-origin" || site == "none";
}

}  // namespace

const Headers& SecurityHeaders() {
  static const Headers fields = [] {
    Headers h;
    h.Add("Cache-Control", "no-store");
    h.Add("X-Content-Type-Options", "nosniff");
    h.Add("X-Frame-Options", "DENY");
    h.Add("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
          "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    h.Add("Referrer-Policy", "no-referrer");
    return h;
  }();
  return fields;
}

HandlerFunc securityHeaders(HandlerFunc next) {
  return [next = std::move(next)](const Request& request, Response& response) {
    for (const auto& [name, value] : SecurityHeaders().fields()) response.headers.Set(name, value);
    next(request, response);
  };
}

std::optional<std::string> foreignRequestRefusal(const Request& request) {
  const std::string* host = request.headers.Find("Host");
  if (host == nullptr || !IsAllowedHost(*host)) return std::string(kBadHost);
  if (!MayChangeState(request) && !IsAPIRequest(request)) return std::nullopt;
  if (!FromOwnOriginOrUser(request.headers.Find("Sec-Fetch-Site"))) {
    return std::string(kCrossSite);
  }
  const std::string* origin = request.headers.Find("Origin");
  if (origin != nullptr && text::ToLowerAscii(*origin) != text::ToLowerAscii("http://" + *host)) {
    return std::string(kCrossSite);
  }
  return std::nullopt;
}

HandlerFunc refuseForeignRequests(HandlerFunc next) {
  return [next = std::move(next)](const Request& request, Response& response) {
    if (auto refusal = foreignRequestRefusal(request)) {
      writeJSON(response, 403, json::Object{{"error", *refusal}});
      return;
    }
    next(request, response);
  };
}

}  // namespace corvane::web
