// The controller client and the route mode it sets.
#include "singbox/controller.h"

#include <fmt/format.h>

#include <chrono>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "singbox/controller_request.h"
#include "singbox/template_contract.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;

// Each attempt gets at most this long, on top of the client's own 3 s limit, so one hung request
// cannot use up the whole wait.
constexpr auto kAttemptLimit = 1s;
constexpr auto kAttemptPause = 200ms;

http::Request configsRequest(const Client& client, std::string method, std::string_view secret) {
  return controllerRequest(client, std::move(method), "/configs", secret);
}

}  // namespace

// Example: " Global\n" trims to "Global", lowers to "global" and is kept; "direct" becomes the
// empty text.
std::string NormalizeMode(std::string_view text) {
  // Only ASCII letters lower-case into the letters of "rule" and "global", so ASCII lower-casing
  // decides exactly as full Unicode case mapping would.
  std::string mode = text::ToLowerAscii(text::TrimSpace(text));
  if (mode == "rule" || mode == "global") return mode;
  return "";
}

Result<std::string> GetMode(const Client& client, const Context& ctx, std::string_view secret) {
  Result<http::Response> response =
      http::Client(client.timeout).Do(ctx, configsRequest(client, "GET", secret));
  if (!response) return Fail(response.error());
  if (!isSuccess(response->status)) return Fail(statusError(response->status));

  Result<json::Value> body = json::ParseFirst(response->body);
  if (!body) return Fail(body.error());
  Result<json::Fields> fields = json::Fields::Of(*body);
  if (!fields) return Fail(fields.error());
  std::string mode;
  // Read leaves mode empty when the field is absent, so a missing mode ends in the
  // unsupported-mode failure below.
  fields->Read("mode", mode);
  CORVANE_TRY(fields->status());

  std::string normalized = NormalizeMode(mode);
  if (normalized.empty()) return Fail("Clash API 返回了不支持的路由模式");
  return normalized;
}

Result<void> SetMode(const Client& client, const Context& ctx, std::string_view mode,
                     std::string_view secret) {
  // The mode is checked before any request is built, so a bad mode sends nothing.
  std::string normalized = NormalizeMode(mode);
  if (normalized.empty()) return Fail("路由模式只支持 rule 或 global");
  std::string body = "{\"mode\":";
  // After normalisation the text can only be rule or global; quoting it through the JSON writer
  // still yields a well-formed body.
  json::AppendQuoted(body, normalized);
  body += "}";

  http::Request request = configsRequest(client, "PATCH", secret);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  Result<http::Response> response = http::Client(client.timeout).Do(ctx, request);
  if (!response) return Fail(response.error());
  if (!isSuccess(response->status)) return Fail(statusError(response->status));
  return {};
}

Result<void> WaitAndSetMode(const Client& client, const Context& ctx, std::string_view mode,
                            Duration wait, std::string_view secret) {
  // The deadline is fixed before the first attempt, so the time the attempts take counts against
  // wait.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    Context attempt = ctx.WithTimeout(kAttemptLimit);
    Result<void> result = SetMode(client, attempt, mode, secret);
    // The attempt's context is ended on every path before the result is looked at.
    attempt.Cancel();
    if (result) return result;
    // The deadline is tested only after a failed attempt, so with a zero wait exactly one attempt
    // runs, and an attempt can start up to 200 ms after the deadline.
    if (Clock::now() > deadline) return result;
    // SleepFor returning false means ctx ended during the pause; ctx's own error then replaces the
    // last attempt's.
    if (!ctx.SleepFor(kAttemptPause)) return Fail(*ctx.Err());
  }
}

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

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Keeps the status number in the message, e.g. "Clash API 返回 HTTP 500".
Failure statusError(int status) { return Failure(fmt::format("Clash API 返回 HTTP {}", status)); }

}  // namespace corvane::singbox
