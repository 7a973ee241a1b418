#include "route/client.h"

#include <fmt/format.h>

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

}  // namespace corvane::route
