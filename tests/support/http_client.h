// A small HTTP/1.1 client over raw sockets for testing the console's server: whole exchanges on
// fresh connections, and a connection the test drives byte by byte (for keep-alive, slow or
// vanishing clients). Loopback only.
//
//   auto reply = corvane::testsupport::HttpExchange(port, {.method = "POST", .target = "/api/stop",
//                                                          .body = "{}"});
//   EXPECT_EQ(reply.status, 200) << reply;
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testsupport {

struct HttpReply {
  int status = 0;  // 0 when no complete reply arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (any letter case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// Prints a reply for failure messages.
std::ostream& operator<<(std::ostream& os, const HttpReply& reply);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // Extra header lines. Host (127.0.0.1:<port>) and, with a body, Content-Length are added
  // unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// The raw bytes of `request` for the server on `port`, with "Connection: close" when
// `close` is set.
std::string FormatRequest(int port, const HttpRequest& request, bool close = true);

// A free TCP port on 127.0.0.1 (bound once and released, so it is free for a moment).
int FreeLoopbackPort();

// A client connection to 127.0.0.1:<port>.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes; false when the connection refuses them.
  bool Send(std::string_view bytes);
  // Reads one reply (its body by Content-Length, or to the end of the connection when it has
  // none). A reply to HEAD has no body whatever its Content-Length says. Nothing when no whole
  // reply arrives within `timeout`.
  std::optional<HttpReply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                bool head = false);
  // True when the server closes the connection within `timeout` (bytes it sends meanwhile are
  // discarded).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Ends the sending side only, as a client does that has said everything.
  void ShutdownWrite();
  // Closes the connection at once.
  void Close();

 private:
  // Reads more bytes into buffer_ until `deadline`; false on the end of the connection, an
  // error or the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection, which the server is asked to close afterwards. A reply
// with status 0 when none came within `timeout`.
HttpReply HttpExchange(int port, const HttpRequest& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvane::testsupport
