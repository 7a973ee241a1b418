// Wrappers that every request of the console passes through before it reaches a route.
#pragma once

#include <optional>
#include <string>

#include "web/http.h"

namespace corvane::web {

// Sets Cache-Control: no-store and X-Content-Type-Options: nosniff on every response, then
// passes the request on.
HandlerFunc securityHeaders(HandlerFunc next);

// Why the request must be refused because it may come from another site, or nullopt. The
// console has no login, so it is guarded by where requests come from: the Host header must
// name an IP address or localhost (with an optional port), which defeats DNS rebinding; and a
// request that may change state (any method but GET and HEAD) must not carry an Origin other
// than http://<Host>, nor Sec-Fetch-Site: cross-site. The page, curl and the command line,
// which send no Origin or the console's own, pass.
std::optional<std::string> foreignRequestRefusal(const Request& request);

// Answers 403 {"error": <reason>} for the requests foreignRequestRefusal refuses, and passes
// the others on.
HandlerFunc refuseForeignRequests(HandlerFunc next);

}  // namespace corvane::web
