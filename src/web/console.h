// Running the console: validate the listen address, open the listener, serve until cancelled.
#pragma once

#include <memory>
#include <string_view>

#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "web/http_server.h"
#include "web/message.h"

namespace corvane::web {

// How long running requests may go on after the server has been told to stop.
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Serves the console for `service` on `listen` (validated with ValidateListen against `lan`)
// until `ctx` ends. First raises the soft limit on open descriptors to the hard limit, so that
// the connection cap, not the limit, bounds the clients served. Returns success at once when `ctx`
// ends, while running requests finish for up to kShutdownGrace on a thread of their own; returns
// the error of validation, of the handler, of opening the listener ("address already in use", ...),
// or of serving otherwise.
Result<void> Serve(const Context& ctx, std::shared_ptr<const app::Service> service,
                   std::string_view listen, bool lan);

// The part of Serve after validation: serves `handler` on `listen` with `options` until `ctx`
// ends.
Result<void> serveHandler(const Context& ctx, HandlerFunc handler, std::string_view listen,
                          HttpServerOptions options = {});

// The server options of the console: its routes' lanes, its security headers on the server's
// own replies, and a JSON answer when it is too busy.
HttpServerOptions ConsoleServerOptions(std::shared_ptr<const app::Service> service);

// Raises the soft limit on open descriptors to the hard limit; a failure leaves it as it was.
void RaiseDescriptorLimit();

}  // namespace corvane::web
