/*
 * Serves a small HTTP/1.1 controller over sockets that are already accepted, one request per
 * connection. Accept registers a socket, and the poll loop calls OnReadable as bytes arrive.
 * OnReadable buffers them until parseRequest sees a whole request, records it, then either writes
 * respond's answer and closes, or, for GET /traffic, sends a chunked head and marks the connection
 * streaming. Tick writes one chunked line per elapsed second to every streaming connection and
 * tells the loop how long to wait. The options object is live state: DELETE on connections and
 * PATCH on /configs change what later requests see.
 */
#include "controller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/text.h"

namespace fake_engine {
namespace {

using corvane::json::Value;

// Any status not listed here, 500 included, gets the generic phrase.
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// Every reply asks the client to close, which fits one request per connection. A 204 carries
// neither content headers nor body, so the body argument is ignored for it.
std::string response(int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (status != 204) {
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (status != 204) out += body;
  return out;
}

std::string messageBody(const std::string& message) {
  return corvane::json::Write(Value(corvane::json::Object{{"message", Value(message)}}));
}

// Gives up silently on an error or a zero-byte send; MSG_NOSIGNAL keeps a vanished peer from
// raising SIGPIPE.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Frames data as one HTTP chunk with a hexadecimal size line: a 13-byte line becomes "d\r\n", the
// bytes, then "\r\n".
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Builds one entry of the connection list; only the id, destination, host, rule and byte counts
// vary, and the rest is fixed.
Value connection(const char* id, const char* host, const char* ip, const char* port,
                 const char* rule, std::int64_t up, std::int64_t down) {
  using corvane::json::Array;
  using corvane::json::Object;
  return Value(Object{
      {"id", Value(id)},
      {"metadata", Value(Object{{"network", Value("tcp")},
                                {"type", Value("tun/tun-in")},
                                {"sourceIP", Value("172.19.0.1")},
                                {"destinationIP", Value(ip)},
                                {"sourcePort", Value("51234")},
                                {"destinationPort", Value(port)},
                                {"host", Value(host)},
                                {"dnsMode", Value("normal")},
                                {"processPath", Value("/usr/bin/curl")}})},
      {"upload", Value(up)},
      {"download", Value(down)},
      {"start", Value("2026-01-01T00:00:00.000000000Z")},
      {"chains", Value(Array{Value("proxy")})},
      {"rule", Value(rule)},
      {"rulePayload", Value("")},
  });
}

}  // namespace

// The second entry has an empty host and an IP rule.
corvane::json::Array DefaultConnections() {
  return {connection("6a1b0f5e-0c43-4d8e-9a55-3f3d1f0b9e01", "example.com", "93.184.216.34", "443",
                     "final", 5120, 81920),
          connection("0d9e8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c02", "", "1.1.1.1", "853",
                     "ip_cidr=1.1.1.1/32", 640, 1280)};
}

// A fresh connection has nothing buffered and is neither answered nor streaming.
void Controller::Accept(int fd) { connections_.push_back({fd, {}, false, false}); }

// Answered and streaming connections stay listed so that recv still notices when they close.
std::vector<int> Controller::Descriptors() const {
  std::vector<int> fds;
  for (const Connection& c : connections_) fds.push_back(c.fd);
  return fds;
}

void Controller::OnReadable(int fd) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [fd](const Connection& c) { return c.fd == fd; });
  if (it == connections_.end()) return;
  char buffer[4096];
  // A zero or failing read means the peer left; close drops the entry, which ends any stream or
  // hang on it, and `it` must not be used afterwards.
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    close(fd);
    return;
  }
  // Bytes after the single request are read only so a close is noticed, and are otherwise dropped.
  if (it->answered) return;
  it->in.append(buffer, static_cast<std::size_t>(n));

  Request request;
  bool malformed = false;
  // False without malformed means more bytes are needed; the buffer is kept for the next read.
  if (!parseRequest(it->in, request, malformed)) {
    if (malformed) {
      writeAll(fd, response(400, messageBody("malformed request")));
      close(fd);
    }
    return;
  }
  // Recording and marking as answered come before any behaviour check, so hung and failed requests
  // are still logged and never answered twice.
  record(request);
  it->answered = true;
  // A hanging controller keeps the connection open without a word until the client gives up.
  if (options_.behaviour == "hang") return;
  std::string answer = respond(request);
  if (answer.empty()) {
    // The traffic stream: the head now, a line each second from Tick.
    it->streaming = true;
    writeAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n");
    return;
  }
  writeAll(fd, answer);
  close(fd);
}

// Cycles through the configured pairs: with the three defaults, second 4 gets the second pair. An
// empty list reports zero traffic.
std::pair<std::int64_t, std::int64_t> Controller::trafficAt(std::int64_t n) const {
  if (options_.traffic.empty()) return {0, 0};
  return options_.traffic[static_cast<std::size_t>(n) % options_.traffic.size()];
}

int Controller::Tick() {
  using namespace std::chrono;
  // Seconds count from construction, not from when a stream opened.
  const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - started_).count();
  const std::int64_t due = elapsed / 1000;
  // Catches up every whole second not yet sent: at 2500 ms with ticks_ at 0, lines for seconds 0
  // and 1 go out. ticks_ advances even with no stream open, so a stream opened later begins at the
  // current second instead of replaying old ones.
  while (ticks_ < due) {
    auto [up, down] = trafficAt(ticks_);
    ++ticks_;
    std::string line =
        options_.override_traffic_line
            ? options_.traffic_line
            : "{\"up\":" + std::to_string(up) + ",\"down\":" + std::to_string(down) + "}";
    for (const Connection& c : std::vector<Connection>(connections_)) {
      if (c.streaming) writeAll(c.fd, chunk(line + "\n"));
    }
  }
  bool streams = std::any_of(connections_.begin(), connections_.end(),
                             [](const Connection& c) { return c.streaming; });
  // With streams open, waits until the next second boundary, for example 500 ms at 2500 ms
  // elapsed; -1 lets poll wait without a limit.
  return streams ? static_cast<int>(1000 - elapsed % 1000) : -1;
}

std::string Controller::connectionsBody() const {
  // The totals are what the traffic stream has reported since the start.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  std::int64_t up_total = 0;
  std::int64_t down_total = 0;
  // Sums the pairs of each whole second gone, the same ones Tick has sent: after 2 s with the
  // defaults, upload is 2048+4096=6144 and download is 16384+65536=81920.
  for (std::int64_t n = 0; n < elapsed; ++n) {
    auto [up, down] = trafficAt(n);
    up_total += up;
    down_total += down;
  }
  return corvane::json::Write(Value(corvane::json::Object{
      {"downloadTotal", Value(down_total)},
      {"uploadTotal", Value(up_total)},
      {"connections", Value(options_.connections)},
      {"memory", Value(12345678)},
  }));
}

std::string Controller::delayResponse(const std::string& target) const {
  // target: /proxies/<tag>/delay?url=...&timeout=...
  std::string rest = target.substr(std::string("/proxies/").size());
  std::size_t slash = rest.find('/');
  std::string tag = rest.substr(0, slash);
  std::string decoded;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] == '%' && i + 2 < tag.size()) {
      decoded += static_cast<char>(std::stoi(tag.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += tag[i];
    }
  }
  // An unknown tag is refused before the configured delay answer is considered.
  if (std::find(options_.outbound_tags.begin(), options_.outbound_tags.end(), decoded) ==
      options_.outbound_tags.end()) {
    return response(404, messageBody("resource not found"));
  }
  if (options_.delay == "timeout") return response(408, messageBody("Timeout"));
  if (options_.delay == "error") {
    return response(503, messageBody("An error occurred in the delay test"));
  }
  // Any other delay text is spliced in raw as the JSON number.
  return response(200, "{\"delay\":" + options_.delay + "}");
}

bool Controller::parseRequest(const std::string& in, Request& out, bool& malformed) {
  // Nothing is parsed until the blank line that ends the head has arrived.
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t line_end = in.find("\r\n");
  std::string request_line = in.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  // The request line needs two spaces, separating the method, target and version.
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    malformed = true;
    return false;
  }
  out.method = request_line.substr(0, sp1);
  out.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  std::size_t pos = line_end + 2;
  // Each header line needs a colon; headers keep their order so record can write them as received.
  while (pos < head_end) {
    std::size_t eol = in.find("\r\n", pos);
    std::string line = in.substr(pos, eol - pos);
    pos = eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      malformed = true;
      return false;
    }
    std::string name = line.substr(0, colon);
    std::string value(corvane::text::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (corvane::text::EqualFold(name, "Content-Length")) {
      // The value must be digits only; a later Content-Length header overrides an earlier one.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (ec != std::errc() || end != value.data() + value.size()) {
        malformed = true;
        return false;
      }
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  std::size_t body_start = head_end + 4;
  // A head without Content-Length means no body; a body still short means wait for more bytes.
  if (in.size() < body_start + content_length) return false;
  out.body = in.substr(body_start, content_length);
  return true;
}

void Controller::record(const Request& request) const {
  if (options_.record_path.empty()) return;
  corvane::json::Array headers;
  for (const auto& [name, value] : request.headers) {
    headers.push_back(Value(corvane::json::Array{Value(name), Value(value)}));
  }
  Value line(corvane::json::Object{{"method", Value(request.method)},
                                   {"path", Value(request.path)},
                                   {"headers", Value(std::move(headers))},
                                   {"body", Value(request.body)}});
  // The file is reopened in append mode for each request, so every request adds exactly one line.
  std::ofstream out(options_.record_path, std::ios::app);
  out << corvane::json::Write(line) << "\n";
}

std::string Controller::respond(const Request& request) {
  // This check comes before authorization, so in this mode every request gets 500.
  if (options_.behaviour == "500") return response(500, messageBody("controller failure"));
  if (!options_.secret.empty()) {
    std::string expected = "Bearer " + options_.secret;
    bool authorized = false;
    for (const auto& [name, value] : request.headers) {
      // Any single Authorization header with the exact Bearer text is enough; the header name
      // ignores case but the value must match exactly.
      if (corvane::text::EqualFold(name, "Authorization") && value == expected) authorized = true;
    }
    if (!authorized) return response(401, messageBody("Unauthorized"));
  }
  const std::string& path = request.path;
  // Routing uses the path without its query string.
  const std::string path_only = path.substr(0, path.find('?'));
  // The empty answer tells OnReadable to start a stream; other methods on /traffic fall through to
  // 404.
  if (request.method == "GET" && path_only == "/traffic") return "";
  if (request.method == "GET" && path_only == "/version") {
    return response(200, R"v({"premium":true,"meta":true,"version":"sing-box (stand-in)"})v");
  }
  if (path_only == "/connections" && request.method == "GET") {
    return response(200, connectionsBody());
  }
  if (path_only == "/connections" && request.method == "DELETE") {
    // Clearing the list changes what later GET /connections answers show.
    options_.connections.clear();
    return response(204, "");
  }
  if (path_only.starts_with("/connections/") && request.method == "DELETE") {
    const std::string id = path_only.substr(std::string("/connections/").size());
    // Removes entries whose string id matches; 204 is returned even when none did.
    std::erase_if(options_.connections, [&](const Value& c) {
      const Value* v = c.Find("id");
      return v != nullptr && v->is_string() && v->as_string() == id;
    });
    return response(204, "");
  }
  if (request.method == "GET" && path_only.starts_with("/proxies/") &&
      path_only.ends_with("/delay")) {
    return delayResponse(path);
  }
  // Only /configs remains: it accepts GET and PATCH, and any other method there gets 405.
  if (path_only != "/configs") return response(404, messageBody("not found"));
  if (request.method == "GET") {
    if (options_.override_configs_body) return response(200, options_.configs_body);
    return response(
        200, corvane::json::Write(Value(corvane::json::Object{{"mode", Value(options_.mode)}})));
  }
  if (request.method == "PATCH") {
    auto body = corvane::json::Parse(request.body);
    const Value* mode = body ? body->Find("mode") : nullptr;
    // A body that does not parse, lacks mode, or has a non-string or empty mode is refused with
    // 400 and leaves the mode unchanged.
    if (mode == nullptr || !mode->is_string() || mode->as_string().empty()) {
      return response(400, messageBody("Body invalid"));
    }
    options_.mode = mode->as_string();
    // Flushed at once so a reader of standard output sees the switch before the 204 is sent.
    std::printf("INFO[0000] clash api: mode switched to %s\n", options_.mode.c_str());
    std::fflush(stdout);
    return response(204, "");
  }
  return response(405, messageBody("method not allowed"));
}

// ::close reaches the system call past this member of the same name; dropping the entry removes it
// from Descriptors and from Tick's streams.
void Controller::close(int fd) {
  ::close(fd);
  std::erase_if(connections_, [fd](const Connection& c) { return c.fd == fd; });
}

}  // namespace fake_engine
