// A plain HTTP/1.1 server for the console. Each connection is served on a thread of its own, so
// a slow request never holds up another. The only time limit is on reading a request's header
// (a client that never finishes its header is dropped); bodies, replies and idle keep-alive
// connections have none. Shutdown closes the listener and idle connections at once and gives
// running requests a grace period.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "web/http.h"

namespace corvane::web {

struct HttpServerOptions {
  // Time allowed from the start of a request (for a new connection: from its acceptance) until
  // its header has been read in full.
  Duration header_timeout = std::chrono::seconds(5);
};

class HttpServer {
 public:
  // Opens a TCP listener on `address` ("host:port"; an IPv6 host in brackets; an empty host
  // means every local address) that serves `handler`. Errors read like the platform's
  // ("listen tcp 127.0.0.1:32080: bind: address already in use").
  static Result<std::shared_ptr<HttpServer>> Listen(std::string_view address, HandlerFunc handler,
                                                    HttpServerOptions options = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The local port the listener is bound to.
  int port() const;

  // Accepts connections on the calling thread until Shutdown closes the listener, then returns
  // success at once; returns the error that stopped accepting otherwise.
  corvane::Status Serve();

  // Closes the listener and every connection that is not running a request, lets running
  // requests finish for up to `grace`, then cuts off the rest and cancels their contexts.
  // Blocks until every connection is gone or the grace has passed. Safe from any thread.
  void Shutdown(Duration grace);

  // The number of connections open now; each has its own thread until it closes.
  std::size_t OpenConnections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::web
