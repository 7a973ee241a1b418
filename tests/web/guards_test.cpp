/*
 * Checks the web console's request guards: foreignRequestRefusal, which returns an empty optional
 * to let a request through and a value to refuse it, and the securityHeaders and
 * refuseForeignRequests wrappers around a handler. Table-driven cases build each Request with Make
 * and compare whether a refusal came back against the expected verdict. The first table judges the
 * Host header alone, the second Origin and Sec-Fetch-Site by method and path, and the last test
 * sends requests through both wrappers around one handler.
 */
#include "web/guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::web {
namespace {

// Builds a bare request; the target defaults to a state-changing API path, so rows that name no
// target are judged as API calls.
Request Make(std::string method, std::vector<std::pair<std::string, std::string>> headers,
             std::string target = "/api/stop") {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  for (auto& [name, value] : headers) request.headers.Add(std::move(name), std::move(value));
  return request;
}

// Host passes only as an IP literal or a case-insensitive localhost, with an optional numeric port
// and IPv6 in brackets; a trailing dot, a name that merely starts with an address, a non-numeric
// port, bare IPv6, an empty value and a missing Host are refused.
TEST(ForeignRequestTest, HostMustBeAnAddressOrLocalhost) {
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:32080", true},
      {"127.0.0.1", true},
      {"localhost:32080", true},
      {"LOCALHOST", true},
      {"[::1]:32080", true},
      {"[::1]", true},
      {"192.168.1.5:32080", true},    // a LAN console reached by its address
      {"evil.example:32080", false},  // a rebound name
      {"evil.example", false},
      {"localhost.:32080", false},
      {"127.0.0.1.nip.io", false},
      {"localhost:abc", false},
      {"::1", false},
      {"[::1]x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto refusal = foreignRequestRefusal(Make("GET", {{"Host", c.host}}));
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.host;
  }
  EXPECT_TRUE(foreignRequestRefusal(Make("GET", {})).has_value()) << "no Host at all";
}

TEST(ForeignRequestTest, APIAndStateChangesMustComeFromTheConsolesOwnOrigin) {
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:32080"};
  // Taken together: a missing Origin passes; an Origin must match scheme, host and port exactly,
  // with the scheme compared case-insensitively; Sec-Fetch-Site passes as same-origin or none and
  // fails as same-site or cross-site. Paths outside the API pass whatever these headers say, and a
  // percent-encoded path into the API is judged like the plain one.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
    std::string target = "/api/stop";
  } cases[] = {
      {"POST", {host}, true},  // curl and the command line send no Origin
      {"POST", {host, {"Origin", "http://127.0.0.1:32080"}}, true},
      {"POST",
       {host, {"Origin", "HTTP://127.0.0.1:32080"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"POST", {host, {"Origin", "http://evil.example"}}, false},
      {"POST", {host, {"Origin", "http://127.0.0.1:8080"}}, false},  // same site, other origin
      {"POST", {host, {"Origin", "https://127.0.0.1:32080"}}, false},
      {"POST", {host, {"Origin", "null"}}, false},
      {"POST", {host, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"PUT", {host, {"Origin", "http://evil.example"}}, false},
      {"POST", {host, {"Sec-Fetch-Site", "same-site"}}, false},  // another port of this host
      {"POST", {host, {"Sec-Fetch-Site", "none"}}, true},
      // Reads of the API too: some act on the account, and all tell about it.
      {"GET", {host, {"Sec-Fetch-Site", "cross-site"}}, false, "/api/nodes"},
      {"GET", {host, {"Origin", "http://evil.example"}}, false, "/api/status"},
      {"HEAD", {host, {"Sec-Fetch-Site", "same-site"}}, false, "/api/logs?limit=5"},
      {"GET", {host, {"Sec-Fetch-Site", "cross-site"}}, false, "/%61pi/nodes"},
      {"GET", {host, {"Sec-Fetch-Site", "same-origin"}}, true, "/api/nodes"},
      {"GET", {host, {"Sec-Fetch-Site", "none"}}, true, "/api/status"},
      // The page itself may be opened from anywhere; it cannot be framed.
      {"GET",
       {host, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       true,
       "/"},
      {"HEAD", {host, {"Sec-Fetch-Site", "cross-site"}}, true, "/app.js"},
  };
  for (const auto& c : cases) {
    const auto refusal = foreignRequestRefusal(Make(c.method, c.headers, c.target));
    // Lists method, target and every header, so a failing row can be told apart from the others.
    std::string shown = c.method + " " + c.target;
    for (const auto& [k, v] : c.headers) shown += " " + k + "=" + v;
    EXPECT_EQ(!refusal.has_value(), c.allowed) << shown;
  }
}

TEST(WrappersTest, RefusalAnswers403WithTheSecurityHeaders) {
  bool reached = false;
  // The refusal check runs inside securityHeaders, so even a refused reply gets the security
  // headers.
  const HandlerFunc handler = securityHeaders(refuseForeignRequests(
      [&](const Request&, Response& response) { reached = true, response.status = 204; }));
  Response refused;
  handler(Make("POST", {{"Host", "evil.example"}}), refused);
  EXPECT_FALSE(reached);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"拒绝访问：请通过 IP 地址或 localhost 访问 Web UI\"}\n");
  // Every field SecurityHeaders() lists must appear on the refused reply with the same value; the
  // checks after it pin particular values.
  for (const auto& [name, value] : SecurityHeaders().fields()) {
    EXPECT_EQ(*refused.headers.Find(name), value) << name;
  }
  EXPECT_EQ(*refused.headers.Find("Cache-Control"), "no-store");
  EXPECT_EQ(*refused.headers.Find("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*refused.headers.Find("X-Frame-Options"), "DENY");
  EXPECT_THAT(*refused.headers.Find("Content-Security-Policy"),
              ::testing::HasSubstr("frame-ancestors 'none'"));
  EXPECT_EQ(*refused.headers.Find("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(*refused.headers.Find("Content-Type"), "application/json; charset=utf-8");

  Response passed;
  // localhost with a numeric port passes the Host check, and a POST with neither Origin nor
  // Sec-Fetch-Site passes the origin check.
  handler(Make("POST", {{"Host", "localhost:1"}}), passed);
  EXPECT_TRUE(reached);
  EXPECT_EQ(passed.status, 204);
  // A lower-case lookup still finds the header, and the security headers reach replies that passed
  // as well.
  EXPECT_EQ(*passed.headers.Find("cache-control"), "no-store");
}

}  // namespace
}  // namespace corvane::web
