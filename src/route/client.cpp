/*
 * Builds the loopback controller client and the HTTP requests sent to it, and sorts reply statuses
 * into success and failure. Each request URL is the base URL with the path appended, and a
 * non-empty secret adds a Bearer authorization header.
 */
#include "route/client.h"

#include <fmt/format.h>

#include "route/request.h"

namespace corvane::route {
namespace {

// The controller port that the engine's configuration template pins.
constexpr int kControllerPort = 39090;

}  // namespace

std::shared_ptr<const Client> NewClient() {
  auto client = std::make_shared<Client>();
  client->baseURL = fmt::format("http://127.0.0.1:{}", kControllerPort);
  return client;
}

http::Request controllerRequest(const Client& client, std::string method, std::string_view path,
                                std::string_view secret) {
  http::Request request;
  request.method = std::move(method);
  request.url = client.baseURL + std::string(path);
  if (!secret.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(secret));
  }
  return request;
}

// Only 2xx counts as success, so a 3xx reply is reported as a failure.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The status number is kept in the message, e.g. "Clash API 返回 HTTP 404".
Error statusError(int status) { return Error(fmt::format("Clash API 返回 HTTP {}", status)); }

}  // namespace corvane::route
