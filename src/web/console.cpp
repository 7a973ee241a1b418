/*
 * Runs the console: Serve validates the address, builds the handler and raises the descriptor
 * limit, then serveHandler opens the listener and serves on the calling thread. A detached watcher
 * shuts the server down once the context ends, or once serving has returned by itself.
 */
#include "web/console.h"

#include <sys/resource.h>

#include <system_error>
#include <thread>

#include "web/guards.h"
#include "web/listen.h"
#include "web/reply.h"
#include "web/routes.h"

namespace corvane::web {

Result<void> Serve(const Context& ctx, std::shared_ptr<const app::Service> service,
                   std::string_view listen, bool lan) {
  CORVANE_TRY(ValidateListen(listen, lan));
  CORVANE_ASSIGN_OR_RETURN(auto handler, Handler(service));
  RaiseDescriptorLimit();
  return serveHandler(ctx, std::move(handler), listen, ConsoleServerOptions(std::move(service)));
}

HttpServerOptions ConsoleServerOptions(std::shared_ptr<const app::Service> service) {
  HttpServerOptions options;
  options.lane = RouteLanes(std::move(service));
  options.reply_headers = SecurityHeaders();
  Response busy;
  writeJSON(busy, 503, json::Object{{"error", "Web UI 正忙，请稍后再试"}});
  busy.headers.Set("Retry-After", "1");
  options.busy_reply = std::move(busy);
  return options;
}

void RaiseDescriptorLimit() {
  rlimit files{};
  // Returns early when the limits cannot be read or the soft limit already equals the hard one.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

Result<void> serveHandler(const Context& ctx, HandlerFunc handler, std::string_view listen,
                          HttpServerOptions options) {
  auto server = HttpServer::Listen(listen, std::move(handler), std::move(options));
  if (!server) return Fail(server.error());

  // The watcher waits for the end of `ctx` (or of serving, when that fails by itself), then
  // shuts the server down. It outlives this call for as long as the shutdown's grace lasts.
  const Context served = ctx.WithCancel();
  try {
    // Copying the server's shared pointer keeps the server alive until Shutdown returns, even
    // after serveHandler has returned.
    std::thread([server = *server, served] {
      while (served.SleepFor(std::chrono::hours(1))) {
      }
      server->Shutdown(kShutdownGrace);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("start shutdown watcher: ") + e.what());
  }
  auto result = (*server)->Serve();
  // Cancelling the derived context wakes the watcher when Serve returns first, so it leaves its
  // sleep loop and shuts down.
  served.Cancel();
  return result;
}

}  // namespace corvane::web
