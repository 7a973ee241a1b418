// A plain HTTP/1.1 server for the console, built to hold against hostile local clients.
//
// Resources are bounded whatever clients do: a few event-loop threads serve every connection
// (reading, writing and time limits never take a thread of their own; each connection stays
// on one loop thread, which serialises its steps), quick handlers run on
// those threads, and slow handlers run on a bounded pool (answering 503 when it is full). Open
// connections are capped; at the cap the longest-idle connection is closed to admit a new
// client, and 503 is answered only when every connection is busy. Running out of descriptors
// closes an idle connection and backs off; it never ends accepting.
//
// Every phase of a connection has a time limit: the header, the whole body, the idle wait
// between keep-alive requests, and writing the reply. Request framing is strict (see
// framing.h); a header too large gets 431.
//
// Streaming replies (Response::stream) hold no thread either: the connection's reading,
// writing and timers run on its own event-loop thread, and the writer it hands the
// handler schedules its next chunk there with a timer (ReplyStream::After). A route that
// streams returns at once and is quick.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "web/message.h"

namespace corvane::web {

struct HttpServerOptions {
  // Time allowed from the first byte of a request (for a new connection: from its acceptance)
  // until its header has been read in full.
  Duration header_timeout = std::chrono::seconds(5);
  // Time allowed for the whole body, from the end of the header.
  Duration body_timeout = std::chrono::seconds(10);
  // How long a keep-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(60);
  // Time allowed for writing a reply to the client.
  Duration write_timeout = std::chrono::seconds(30);
  // The most connections open at once; the soft limit on open descriptors may lower it.
  std::size_t max_connections = 512;
  // Threads that run the event loop and quick handlers; 0 means one per processor, 2 to 4.
  std::size_t loop_threads = 0;
  // Threads that run slow handlers at most.
  std::size_t slow_threads = 16;
  // Slow requests that may wait for one of those threads at once; more are answered 503.
  std::size_t slow_waiting = 256;
  // How long a slow request may wait for a thread before it is answered 503 instead.
  Duration slow_wait_limit = std::chrono::seconds(10);
  // Picks each request's lane; without it every request is slow.
  LaneFunc lane;
  // Fields put on the replies the server writes itself (400, 431, 503), as the handler puts
  // them on its own.
  Headers reply_headers;
  // The reply when a slow request finds the pool and its queue full (or waits too long) or a
  // new client finds every connection busy (its status is 503 whatever it says); a plain text reply
  // without it.
  std::optional<Response> busy_reply;
};

class HttpServer {
 public:
  // Opens a TCP listener on `address` ("host:port"; an IPv6 host in brackets; an empty host
  // means every local address) that serves `handler`. Errors read like the platform's
  // ("listen tcp 127.0.0.1:32080: bind: address already in use").
  static Result<std::shared_ptr<HttpServer>> Listen(std::string_view address, HandlerFunc handler,
                                                    HttpServerOptions options = {});

  // Stops the event loop and the pools, and joins their threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The local port the listener is bound to.
  int port() const;

  // Starts the event loop and accepts connections until Shutdown closes the listener, then
  // returns success at once (running requests go on); returns the error that stopped
  // accepting otherwise. Call it once.
  Result<void> Serve();

  // Closes the listener and every connection that is not running a request, lets running
  // requests finish for up to `grace`, then cuts off the rest and cancels their contexts.
  // Blocks until every connection is gone or the grace has passed. Safe from any thread.
  void Shutdown(Duration grace);

  // The number of connections open now.
  std::size_t OpenConnections() const;
  // The number of open connections waiting for a request (and so first to close at the cap).
  std::size_t IdleConnections() const;
  // The number of slow requests waiting for a thread of the pool.
  std::size_t WaitingRequests() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::web
