// The console server's request reading: the input is sent as it is on one connection to a real
// server on loopback, then the connection is half-closed. Whatever the bytes, the server answers
// only with HTTP/1.x replies (or closes), and then still answers a well-formed request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "web/http_server.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

struct Server {
  std::shared_ptr<web::HttpServer> server;
  std::future<Result<void>> serving;

  Server() {
    web::HttpServerOptions options;
    options.header_timeout = 1s;
    options.body_timeout = 1s;
    options.loop_threads = 1;
    options.slow_threads = 2;
    options.lane = [](const web::Request&) { return web::Lane::kQuick; };
    auto listening = web::HttpServer::Listen(
        "127.0.0.1:0",
        [](const web::Request& request, web::Response& response) {
          response.body = request.method + " " + request.target + " " +
                          std::to_string(request.body.size()) + "\n";
        },
        options);
    FUZZ_CHECK(listening.has_value());
    server = *listening;
    serving = std::async(std::launch::async, [s = server] { return s->Serve(); });
  }
  ~Server() { server->Shutdown(1s); }
};

// Sends `bytes`, half-closes, and returns what comes back until the server closes (at most
// 1 MiB, 3 s).
std::string Exchange(int port, std::string_view bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close before reading everything
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  char buffer[16384];
  while (reply.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const int port = server.server->port();
  const std::string reply =
      Exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  const std::string after =
      Exchange(port, "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  FUZZ_CHECK(after.starts_with("HTTP/1.1 200 ") && after.ends_with("GET /after 0\n"));
  return 0;
}
