// The client of the engine's route-mode controller on the loopback address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::singbox {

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

// "rule" or "global" for input that is one of them after trimming white space and ignoring
// case; the empty text for anything else.
std::string NormalizeMode(std::string_view text);

// The engine's current route mode, normalised, from GET <baseURL>/configs. Fails with "Clash API
// 返回 HTTP <status>" for a status outside 2xx, with "Clash API 返回了不支持的路由模式" when the
// answer's mode is missing or unknown, and with the transport's or the JSON reader's error
// unchanged. Each request ends at the earlier of ctx's end and the client's limit. A non-empty
// `secret` is sent as "Authorization: Bearer <secret>".
Result<std::string> GetMode(const Client& client, const Context& ctx, std::string_view secret = {});

// Sets the route mode with PATCH <baseURL>/configs and the body {"mode":"rule"} or
// {"mode":"global"}. Fails with "路由模式只支持 rule 或 global" for another mode (nothing is sent),
// with "Clash API 返回 HTTP <status>" for a status outside 2xx, and with the transport's error.
Result<void> SetMode(const Client& client, const Context& ctx, std::string_view mode,
                     std::string_view secret = {});

// Repeats SetMode, each attempt limited to 1 s and 200 ms apart, until one succeeds or `wait` is
// used up (then the last attempt's error). The first attempt always happens. When ctx ends while
// waiting between attempts, ctx's own error is returned.
Result<void> WaitAndSetMode(const Client& client, const Context& ctx, std::string_view mode,
                            Duration wait, std::string_view secret = {});

}  // namespace corvane::singbox
