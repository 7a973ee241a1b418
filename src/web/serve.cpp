#include "web/serve.h"

#include <system_error>
#include <thread>

#include "web/http_server.h"
#include "web/listen.h"
#include "web/server.h"

namespace corvane::web {

corvane::Status Serve(const Context& ctx, std::shared_ptr<const app::Service> service,
                      std::string_view listen, bool lan) {
  CORVANE_TRY(ValidateListen(listen, lan));
  auto handler = Handler(std::move(service));
  if (!handler) return Fail(handler.error());
  return serveHandler(ctx, std::move(*handler), listen);
}

corvane::Status serveHandler(const Context& ctx, HandlerFunc handler, std::string_view listen) {
  auto server = HttpServer::Listen(listen, std::move(handler));
  if (!server) return Fail(server.error());

  // The watcher waits for the end of `ctx` (or of serving, when that fails by itself), then
  // shuts the server down. It outlives this call for as long as the shutdown's grace lasts.
  const Context served = ctx.WithCancel();
  try {
    std::thread([server = *server, served] {
      while (served.SleepFor(std::chrono::hours(1))) {
      }
      server->Shutdown(kShutdownGrace);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("start shutdown watcher: ") + e.what());
  }
  auto result = (*server)->Serve();
  served.Cancel();
  return result;
}

}  // namespace corvane::web
