// The client of the engine's route-mode controller on the loopback address.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace corvane::route {

// The controller's client record: built once per process and only read afterwards, so one
// instance may serve several threads.
struct Client {
  // The controller's address, without a trailing slash.
  std::string baseURL;
  // The limit on each request, from connecting to reading the whole response.
  std::chrono::milliseconds timeout{3000};
};

// A new client for the controller at http://127.0.0.1:39090 with the 3-second request limit.
std::shared_ptr<const Client> NewClient();

}  // namespace corvane::route
