// The account service's HTTPS JSON client. One client serves one operation: it knows the base
// URL, an optional bearer token, and one exchange (send) that turns every response, through the
// service's envelope {"code", "data", "msg"}, into either the decoded result or an account API
// Error (api/error.h) with the message for the user. Each exchange is limited to 15 seconds on
// top of the caller's deadline.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/records.h"
#include "api/url.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace corvane::api {

// The built-in base URL of the account service (a deployment setting).
inline constexpr const char* kDefaultBaseURL = CORVANE_DEFAULT_API_BASE_URL;

// The time limit of one exchange, from connecting to the end of the body.
inline constexpr std::chrono::seconds kExchangeLimit{15};

// Decodes response data into the caller's record. The data is read in the pass that checks the
// reply, before the envelope around it is known to accept it: `restore` puts the record back as
// it was when the reply is refused or a later `data` member replaces it.
struct Decoder {
  std::function<Result<void>(json::Reader& data)> read;
  std::function<void()> restore;
};

// The decoder of `result` with its FromJSON; `result` must outlive it.
template <class Reply>
Decoder DecoderFor(Reply& result) {
  return {[&result](json::Reader& data) { return FromJSON(data, result); },
          [&result, before = result] { result = before; }};
}

class Client {
 public:
  using Decoder = api::Decoder;

  // Keeps `token` with white space removed at both ends; an empty token sends no Authorization.
  void SetBearerToken(std::string_view token);

  // GET `path`, decoding the data into `result`.
  template <class Reply>
  Result<void> Get(const Context& ctx, std::string_view path, Reply& result) const {
    return send(ctx, "GET", path, nullptr, DecoderFor(result));
  }
  // POST `payload` as JSON to `path`, decoding the data into `result`.
  template <class Payload, class Reply>
  Result<void> Post(const Context& ctx, std::string_view path, const Payload& payload,
                    Reply& result) const {
    const json::Value body = ToJSON(payload);
    return send(ctx, "POST", path, &body, DecoderFor(result));
  }
  // PUT `payload` as JSON to `path`, decoding the data into `result`.
  template <class Payload, class Reply>
  Result<void> Put(const Context& ctx, std::string_view path, const Payload& payload,
                   Reply& result) const {
    const json::Value body = ToJSON(payload);
    return send(ctx, "PUT", path, &body, DecoderFor(result));
  }

  // One exchange: `payload` (optional) is sent as compact JSON; an accepted envelope's data is
  // handed to `decode`. Transport failures are returned with the HTTP layer's own message;
  // responses that are not an accepted result become an account API Error.
  Result<void> send(const Context& ctx, std::string_view method, std::string_view path,
                    const json::Value* payload, const Decoder& decode) const;

  // The absolute URL of `path`: the base URL's scheme and authority with the path's own path
  // and query (RFC 3986 reference resolution). Fails with "API 路径不正确：<reason>".
  corvane::Result<std::string> resolve(std::string_view path) const;

  // The token the client sends, after trimming.
  const std::string& bearerToken() const { return bearerToken_; }

 private:
  friend corvane::Result<Client> NewClient(std::string_view baseURL);
  explicit Client(URL baseURL) : baseURL_(std::move(baseURL)), httpClient_(kExchangeLimit) {}

  URL baseURL_;
  http::Client httpClient_;
  std::string bearerToken_;
};

// A client for `baseURL` (the built-in base URL when it is empty or only white space; otherwise
// the text as given, untrimmed). Fails with "API 地址不正确：<reason>" when it cannot be a URL.
corvane::Result<Client> NewClient(std::string_view baseURL);

// Turns a complete response into the decoded result or the account API Error, through the
// envelope decision table: what every exchange ends with once the response has arrived.
Result<void> DecideResponse(const http::Response& response, const Client::Decoder& decode);

}  // namespace corvane::api
