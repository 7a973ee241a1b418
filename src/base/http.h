// The one HTTP client of the system, a thin layer over libcurl shared by every caller that talks
// HTTP (the account service, the engine's controller, the console's readiness probe).
//
// What a caller can rely on:
// - The exchange ends at the earlier of the context's deadline and the client's own limit, and
//   promptly (well within 100 ms) after the context is cancelled.
// - The request carries exactly the caller's headers; the transport adds only Host and, with a
//   body, Content-Length. libcurl's default "Accept: */*", "Expect: 100-continue" and form
//   Content-Type are never sent.
// - Only http and https are spoken. Certificates are verified, against SSL_CERT_FILE and
//   SSL_CERT_DIR when those are set and against the system's roots otherwise.
// - Requests to loopback hosts (localhost, 127.0.0.0/8, ::1) never go through a proxy. Other
//   requests honour http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, ALL_PROXY and NO_PROXY
//   (HTTP_PROXY only outside a CGI environment, where it could come from a request header).
// - Redirects are followed, at most 10: 301, 302 and 303 turn any method but GET and HEAD into
//   a GET without body; 307 and 308 repeat the request with its body. A redirect from https to
//   anything else is refused. Authorization and Cookie never go to another origin (scheme, host
//   or port), and a redirect that would carry a request body to another origin is refused.
// - A header name or value holding CR, LF or NUL is refused before anything is sent.
// - A response body is kept up to kMaxBodyBytes; beyond that the exchange fails ("response body
//   larger than ... bytes", a BodyReadFailure) with memory near the cap, not a multiple of it.
// - Failures read like "Get \"http://host/path\": <reason>" (a password in the URL is shown as
//   ***); the deadline's reason is "context deadline exceeded", a cancellation's "context
//   canceled", and both keep the context error as cause.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::http {

// The largest response body kept: room for the longest node list the service may send.
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;

// A header line as sent or received; names compare without regard to case.
using Header = std::pair<std::string, std::string>;

// One request: method in upper case ("GET", "PUT", ...), absolute URL, headers, optional body.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Never use a proxy, whatever the host: for requests that always reach this machine (the
  // console's readiness probe, also on a LAN address).
  bool direct = false;
  // When set, the body of a 2xx response is handed over piece by piece as it arrives instead of
  // being kept in Response::body, so a stream that never ends can be read in bounded memory. An
  // error the sink returns ends the exchange at once and is returned unchanged.
  std::function<Result<void>(std::string_view)> body_sink;
  // When non-zero, the exchange fails with "context deadline exceeded" once nothing (neither head
  // nor body) has arrived for this long: the watchdog of a stream, which has no overall limit.
  Duration idle_limit = Duration::zero();
};

// The final response of an exchange (after redirects): status, header lines, the whole body.
struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // The value of the first header called `name` (any letter case), or nothing.
  std::optional<std::string_view> Find(std::string_view name) const;
};

// Payload of an error that happened after the response head had arrived, while its body was
// being read; callers that report body failures separately look for it.
struct BodyReadFailure {};

// True when `error` came from reading a response body (see BodyReadFailure).
bool IsBodyReadFailure(const Failure& error);

class Client {
 public:
  // A client whose every exchange, redirects and body included, is limited to `limit`; a zero
  // limit means only the context bounds it.
  explicit Client(Duration limit = Duration::zero()) : limit_(limit) {}

  // Performs the exchange. Any status is a response, not an error; errors are failures to get
  // a complete response.
  Result<Response> Do(const Context& ctx, const Request& request) const;

 private:
  Duration limit_;
};

// True for hosts that name this machine's loopback interface ("localhost" in any case,
// 127.0.0.0/8 also in IPv4-mapped IPv6 form, ::1), with or without IPv6 brackets.
bool IsLoopbackHost(std::string_view host);

}  // namespace corvane::http
