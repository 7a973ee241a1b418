// The guards every request of the console passes through before it reaches a route: security
// headers on every reply, and the refusal of requests that may come from another site.
#pragma once

#include <optional>
#include <string>

#include "web/message.h"

namespace corvane::web {

// The fields every reply of the console carries: no caching, no content sniffing, no
// referrer, and no framing by any page (X-Frame-Options and the policy's frame-ancestors),
// with a content policy that lets the page load only its own script and style sheet.
const Headers& SecurityHeaders();

// Sets the SecurityHeaders fields on every response, then passes the request on.
HandlerFunc securityHeaders(HandlerFunc next);

// Why the request must be refused because it may come from another site, or nullopt. The
// console has no login, so it is guarded by where requests come from: the Host header must
// name an IP address or localhost (with an optional port), which defeats DNS rebinding; and a
// request to the API (any /api/ path, reads included, since some reads act on the account) or
// one that may change state (any method but GET and HEAD) must not carry an Origin other than
// http://<Host>, nor a Sec-Fetch-Site other than same-origin or none (a page on another port
// of the same host is "same-site", and is another origin all the same). The page, curl and
// the command line, which send no Origin or the console's own, pass.
std::optional<std::string> foreignRequestRefusal(const Request& request);

// Answers 403 {"error": <reason>} for the requests foreignRequestRefusal refuses, and passes
// the others on.
HandlerFunc refuseForeignRequests(HandlerFunc next);

}  // namespace corvane::web
