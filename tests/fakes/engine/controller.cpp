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
    default:
      return "Internal Server Error";
  }
}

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

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Controller::Accept(int fd) { connections_.push_back({fd, {}, false}); }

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
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    close(fd);
    return;
  }
  if (it->answered) return;
  it->in.append(buffer, static_cast<std::size_t>(n));

  Request request;
  bool malformed = false;
  if (!parseRequest(it->in, request, malformed)) {
    if (malformed) {
      writeAll(fd, response(400, messageBody("malformed request")));
      close(fd);
    }
    return;
  }
  record(request);
  it->answered = true;
  // A hanging controller keeps the connection open without a word until the client gives up.
  if (options_.behaviour == "hang") return;
  writeAll(fd, respond(request));
  close(fd);
}

bool Controller::parseRequest(const std::string& in, Request& out, bool& malformed) {
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t line_end = in.find("\r\n");
  std::string request_line = in.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    malformed = true;
    return false;
  }
  out.method = request_line.substr(0, sp1);
  out.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  std::size_t pos = line_end + 2;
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
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (ec != std::errc() || end != value.data() + value.size()) {
        malformed = true;
        return false;
      }
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  std::size_t body_start = head_end + 4;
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
  std::ofstream out(options_.record_path, std::ios::app);
  out << corvane::json::Write(line) << "\n";
}

std::string Controller::respond(const Request& request) {
  if (options_.behaviour == "500") return response(500, messageBody("controller failure"));
  if (!options_.secret.empty()) {
    std::string expected = "Bearer " + options_.secret;
    bool authorized = false;
    for (const auto& [name, value] : request.headers) {
      if (corvane::text::EqualFold(name, "Authorization") && value == expected) authorized = true;
    }
    if (!authorized) return response(401, messageBody("Unauthorized"));
  }
  if (request.path != "/configs") return response(404, messageBody("not found"));
  if (request.method == "GET") {
    if (options_.override_configs_body) return response(200, options_.configs_body);
    return response(
        200, corvane::json::Write(Value(corvane::json::Object{{"mode", Value(options_.mode)}})));
  }
  if (request.method == "PATCH") {
    auto body = corvane::json::Parse(request.body);
    const Value* mode = body ? body->Find("mode") : nullptr;
    if (mode == nullptr || !mode->is_string() || mode->as_string().empty()) {
      return response(400, messageBody("Body invalid"));
    }
    options_.mode = mode->as_string();
    std::printf("INFO[0000] clash api: mode switched to %s\n", options_.mode.c_str());
    std::fflush(stdout);
    return response(204, "");
  }
  return response(405, messageBody("method not allowed"));
}

void Controller::close(int fd) {
  ::close(fd);
  std::erase_if(connections_, [fd](const Connection& c) { return c.fd == fd; });
}

}  // namespace fake_engine
