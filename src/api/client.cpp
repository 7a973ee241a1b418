/*
 * Sends requests to the account service and turns each reply into decoded data or an error.
 * DecideResponse reads the body once with json::Reader, taking the envelope's code, msg and data
 * together. It keeps what the caller's decoder produced only when the status is 2xx, code is 200
 * and data is not null. In every other case it calls decode.restore() and returns an Error
 * carrying the status, code and body. Client::send builds the request, resolves the path against
 * the base URL, adds headers and the token, and hands the reply to DecideResponse.
 */
#include "api/client.h"

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::api {
namespace {

constexpr const char* kFormatMessage = "接口返回数据格式不正确。";
constexpr const char* kNoDataMessage = "接口未返回有效数据。";

bool Is2xx(int status) { return status >= 200 && status <= 299; }

Failure ResponseError(std::string message, int status, std::int64_t code, const std::string& body) {
  return AsError(Error{std::move(message), status, code, body});
}

}  // namespace

Result<void> DecideResponse(const http::Response& response, const Client::Decoder& decode) {
  const int status = response.status;
  const std::string& body = response.body;
  // For a body of only whitespace, a 2xx status gives the no-data message and any other status
  // gives the error from newHTTPError.
  if (text::TrimSpace(body).empty()) {
    if (Is2xx(status)) return Fail(ResponseError(kNoDataMessage, status, 0, body));
    return Fail(AsError(newHTTPError(status, body)));
  }
  // One pass checks the whole body and decodes the envelope and its data, which may come
  // before the code that says whether it is accepted; no tree of the body is built.
  std::int64_t code = 0;
  std::string msg;
  bool has_data = false;      // a `data` member that is not null
  Result<void> decoded_data;  // its decoding, which counts only once the envelope accepts it
  // The second callback puts the decoder and both flags back to their starting state, so a partly
  // read data member leaves nothing behind.
  const json::Nested data{[&](json::Reader& in) -> Result<void> {
                            has_data = in.Peek() != json::Kind::kNull;
                            if (!has_data) return in.Skip();
                            // A decoding failure is stored here instead of being returned, so the
                            // reader goes on checking the rest of the body. It counts only if the
                            // envelope is accepted.
                            decoded_data = decode.read(in);
                            return {};
                          },
                          [&] {
                            decode.restore();
                            has_data = false;
                            decoded_data = {};
                          }};
  json::Reader reader(body);
  const auto envelope =
      reader.Finish(reader.ReadObject({{"code", &code}, {"msg", &msg}, {"data", data}}));
  // What was decoded of a refused reply is not kept.
  if (!envelope) {
    decode.restore();
    return Fail(ResponseError(kFormatMessage, status, 0, body));
  }
  // For example, status 200 with code 200 and a null data member is not accepted. With an empty
  // msg it ends in the no-data message.
  const bool accepted = Is2xx(status) && code == 200 && has_data;
  if (accepted) {
    if (!decoded_data) {
      decode.restore();
      return Fail(ResponseError(kFormatMessage, status, code, body));
    }
    return {};
  }
  decode.restore();
  // A refused reply takes the first message that applies: the service's own msg if it is not
  // blank, then the HTTP status, then the code. For example, status 503 with no msg gives
  // "请求失败（HTTP 503）。".
  if (const auto trimmed = text::TrimSpace(msg); !trimmed.empty()) {
    return Fail(ResponseError(std::string(trimmed), status, code, body));
  }
  if (!Is2xx(status)) {
    return Fail(ResponseError(fmt::format("请求失败（HTTP {}）。", status), status, code, body));
  }
  if (code != 200) {
    return Fail(ResponseError(fmt::format("请求失败（code {}）。", code), status, code, body));
  }
  return Fail(ResponseError(kNoDataMessage, status, code, body));
}

corvane::Result<Client> NewClient(std::string_view baseURL) {
  // A blank base URL falls back to kDefaultBaseURL.
  if (text::TrimSpace(baseURL).empty()) baseURL = kDefaultBaseURL;
  auto url = ParseURL(baseURL);
  if (!url) return Fail(Failure::Wrap("API 地址不正确：", url.error()));
  return Client(std::move(*url));
}

void Client::SetBearerToken(std::string_view token) {
  bearerToken_ = std::string(text::TrimSpace(token));
}

corvane::Result<std::string> Client::resolve(std::string_view path) const {
  auto reference = ParseURL(path);
  if (!reference) return Fail(Failure::Wrap("API 路径不正确：", reference.error()));
  // The path is parsed as its own URL and resolved as a reference against baseURL_.
  return ResolveReference(baseURL_, *reference).String();
}

Result<void> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                          const json::Value* payload, const Decoder& decode) const {
  http::Request request;
  request.method = std::string(method);
  if (payload != nullptr) request.body = json::Write(*payload);
  CORVANE_ASSIGN_OR_RETURN(auto url, resolve(path));
  request.url = std::move(url);

  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Accept-Language", "zh");
  if (payload != nullptr) request.headers.emplace_back("Content-Type", "application/json");
  // SetBearerToken trims the token, so a token of only whitespace sends no Authorization header.
  if (!bearerToken_.empty())
    request.headers.emplace_back("Authorization", "Bearer " + bearerToken_);

  auto response = httpClient_.Do(ctx, request);
  if (!response) {
    // Failures while reading the response body get a prefix. Every other transport error passes
    // through unchanged.
    if (http::IsBodyReadFailure(response.error())) {
      return Fail(Failure::Wrap("读取响应失败：", response.error()));
    }
    return Fail(response.error());
  }
  return DecideResponse(*response, decode);
}

}  // namespace corvane::api
