// The stand-in engine's controller: a tiny HTTP/1.1 server on raw sockets answering GET and
// PATCH on /configs, one request per connection.
#pragma once

#include <string>
#include <vector>

namespace fake_engine {

// How the controller behaves, from the stand-in's environment.
struct ControllerOptions {
  std::string mode = "rule";
  // When non-empty, requests must carry "Authorization: Bearer <secret>" or get 401.
  std::string secret;
  // "" answers normally; "hang" reads requests and never answers; "500" answers every request
  // with 500.
  std::string behaviour;
  // When set, GET /configs answers with this body instead of the current mode.
  bool override_configs_body = false;
  std::string configs_body;
  // When non-empty, every request received is appended here as one JSON line.
  std::string record_path;
};

// The controller's connections and state, driven by the stand-in's poll loop.
class Controller {
 public:
  explicit Controller(ControllerOptions options) : options_(std::move(options)) {}

  // Adds an accepted connection.
  void Accept(int fd);
  // Descriptors to poll for reading.
  std::vector<int> Descriptors() const;
  // Reads what arrived on `fd` and answers a complete request.
  void OnReadable(int fd);

 private:
  struct Connection {
    int fd;
    std::string in;
    bool answered = false;
  };
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  // Parses a complete request from `in`; false while more bytes are needed.
  static bool parseRequest(const std::string& in, Request& out, bool& malformed);
  void record(const Request& request) const;
  std::string respond(const Request& request);
  void close(int fd);

  ControllerOptions options_;
  std::vector<Connection> connections_;
};

}  // namespace fake_engine
