/*
 * A minimal HTTP/1.1 client over raw loopback sockets, for testing servers. FormatRequest builds
 * the request bytes, and HttpConnection sends them. HttpConnection parses replies from an internal
 * buffer, which keeps leftover bytes between Read calls, so several replies on one connection can
 * be read in turn. HttpExchange performs one request on a fresh connection.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Lowercases ASCII only, used to compare header names without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool HasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (Lower(key) == Lower(name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (Lower(key) == Lower(name)) return value;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const HttpReply& reply) {
  os << "HTTP " << reply.status << "\n";
  for (const auto& [key, value] : reply.headers) os << key << ": " << value << "\n";
  return os << "\n" << reply.body;
}

std::string FormatRequest(int port, const HttpRequest& request, bool close) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  if (!HasHeader(request, "Host")) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [key, value] : request.headers) out += key + ": " + value + "\r\n";
  // A present but empty body still gets "Content-Length: 0". No body gets no length header, and
  // caller-given framing headers are left as they are.
  if (request.body && !HasHeader(request, "Content-Length") &&
      !HasHeader(request, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

int FreeLoopbackPort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket
  // is closed again, so the port is free only at that moment. The result is 0 on failure.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  }
  if (fd >= 0) close(fd);
  return port;
}

HttpConnection::HttpConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(port);
  // On socket or connect failure fd_ stays -1. Every method here then treats the connection as
  // closed.
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() { Close(); }

bool HttpConnection::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // send may write only part of the bytes, so the loop sends the rest. EINTR is retried.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// Appends the bytes of at most one recv, up to 16 KiB, waiting no later than deadline. It returns
// false on timeout, error, end of stream or a closed connection. An interrupted poll retries with
// the same deadline.
bool HttpConnection::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = poll(&pfd, 1, static_cast<int>(left));
  if (ready <= 0) return ready < 0 && errno == EINTR ? Fill(deadline) : false;
  char chunk[16384];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpConnection::Read(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  std::size_t header_end;
  // Reads until the whole header block is present. Bytes beyond it stay in buffer_.
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpReply reply;
  std::string_view head_text(buffer_.data(), header_end);
  const auto first_line_end = head_text.find("\r\n");
  const std::string_view status_line = head_text.substr(0, first_line_end);
  // "HTTP/1.1 200" is 12 characters, the shortest status line that holds a code. The code occupies
  // offsets 9 to 11.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::string_view rest =
      first_line_end == std::string_view::npos ? "" : head_text.substr(first_line_end + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    const auto colon = line.find(':');
    // Lines without a colon are skipped. Leading spaces of a value are stripped, and trailing ones
    // are kept.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Drops the header block and its blank line, so buffer_ starts at the body.
  buffer_.erase(0, header_end + 4);
  // A 1xx reply has no body. Reading again returns the following reply, with the timeout counted
  // afresh.
  if (reply.status < 200 && reply.status >= 100) return Read(timeout, head);  // interim reply

  const auto length = reply.Header("Content-Length");
  // HEAD, 204 and 304 replies carry no body even when Content-Length is set.
  if (head || reply.status == 204 || reply.status == 304) return reply;
  if (length) {
    const std::size_t want = std::stoul(*length);
    while (buffer_.size() < want) {
      if (!Fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
  } else {
    while (Fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Returns true only when recv reports end of stream or an error within the timeout. Data
  // arriving meanwhile is discarded. The poll wait is at least 1 ms.
  while (fd_ >= 0 && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

void HttpConnection::ShutdownWrite() {
  // Half-closes the connection: the server sees the request stream end but can still reply.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void HttpConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

HttpReply HttpExchange(int port, const HttpRequest& request, std::chrono::milliseconds timeout) {
  HttpConnection connection(port);
  // A failed connect or send, a timeout, or an unparsable reply all give a default-constructed
  // HttpReply.
  if (!connection.connected() || !connection.Send(FormatRequest(port, request))) return {};
  return connection.Read(timeout, request.method == "HEAD").value_or(HttpReply{});
}

}  // namespace corvane::testsupport
