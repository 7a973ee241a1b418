// The stand-in engine's controller: a tiny HTTP/1.1 server on raw sockets, one request per
// connection. It answers GET and PATCH on /configs, streams GET /traffic (one line a second, in
// chunks, until the client goes away), lists and closes connections (GET and DELETE on
// /connections and /connections/<id>), tests a node's delay (GET /proxies/<tag>/delay) and
// tells its version (GET /version), with the shapes the real engine uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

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
  // Bytes sent and received per second, taken in turn, one pair a second.
  std::vector<std::pair<std::int64_t, std::int64_t>> traffic = {
      {2048, 16384}, {4096, 65536}, {1024, 8192}};
  // When set, each line of the traffic stream is this text instead.
  bool override_traffic_line = false;
  std::string traffic_line;
  // The open connections, as the connection list shows them.
  corvane::json::Array connections;
  // The delay test's answer: a number of milliseconds, "timeout" (408) or "error" (503).
  std::string delay = "87";
  // The outbound tags the configuration names: a delay test of any other tag answers 404.
  std::vector<std::string> outbound_tags;
};

// Connections a fresh stand-in reports: a few plausible ones, so the demo has something to show.
corvane::json::Array DefaultConnections();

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
  // Sends the traffic streams their line when a second has passed; returns how many
  // milliseconds until the next one is due (-1 when no stream is open).
  int Tick();

 private:
  struct Connection {
    int fd;
    std::string in;
    bool answered = false;
    bool streaming = false;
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
  // The answer to `request`; an empty text starts a traffic stream instead.
  std::string respond(const Request& request);
  std::string connectionsBody() const;
  std::string delayResponse(const std::string& target) const;
  // The traffic pair of second `n` since the start.
  std::pair<std::int64_t, std::int64_t> trafficAt(std::int64_t n) const;
  void close(int fd);

  ControllerOptions options_;
  std::vector<Connection> connections_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Seconds whose traffic line has gone out to the streams.
  std::int64_t ticks_ = 0;
};

}  // namespace fake_engine
