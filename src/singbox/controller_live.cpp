/*
 * Talks to the running sing-box controller over HTTP for live data: the traffic stream, the
 * connection list, closing connections, proxy delay tests and the engine version. Requests are
 * built by controllerRequest, and transport failures pass through transportError, which prefers
 * the caller's own ending, then a timeout message naming the client's limit. Replies are decoded
 * with json::Fields, whose errors are checked through status() after the fields are read.
 * FollowTraffic and GetConnections read the body through a sink, so its size is bounded while it
 * arrives rather than after.
 */
#include "singbox/controller_live.h"

#include <fmt/format.h>

#include <optional>

#include "base/http.h"
#include "base/json.h"
#include "singbox/controller_request.h"

namespace corvane::singbox {
namespace {

constexpr const char* kTrafficLineTooLong = "sing-box 控制接口返回的流量数据过长";

// True when the exchange ran out of time. A failure while a body was being read keeps only the
// reason's text, so the text is compared as well.
bool isTimeout(const Failure& error) {
  return IsDeadlineExceeded(error) || error.message() == DeadlineExceededError().message();
}

// The caller's own end wins over every other reading of a failure: a caller that gave up gets
// its own reason back.
Failure transportError(const Client& client, const Context& ctx, const Failure& cause) {
  if (auto err = ctx.Err()) return *err;
  if (isTimeout(cause)) {
    // Example: the default 3000 ms limit prints as "3" because {:g} drops trailing zeros; 1500 ms
    // would print as "1.5".
    const double seconds = std::chrono::duration<double>(client.timeout).count();
    return Failure(fmt::format("sing-box 控制接口 {:g} 秒内没有响应", seconds), cause);
  }
  // Any other failure keeps its cause behind the connection-failure prefix.
  return Failure::Wrap("无法连接 sing-box 控制接口：", cause);
}

Failure replyStatusError(int status) {
  // 401 means the secret was refused, so it gets its own wording; every other non-2xx keeps the
  // generic status message.
  if (status == 401) return Failure("sing-box 控制接口拒绝了访问密钥（HTTP 401）");
  return statusError(status);
}

// Sends the request under the client's limit and turns every failure into the wording above.
Result<http::Response> exchange(const Client& client, const Context& ctx,
                                const http::Request& request) {
  Result<http::Response> response = http::Client(client.timeout).Do(ctx, request);
  if (!response) return Fail(transportError(client, ctx, response.error()));
  if (!isSuccess(response->status)) return Fail(replyStatusError(response->status));
  return response;
}

// ASCII letters and digits only, whatever the locale says.
bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A URL component with everything but the unreserved characters percent-encoded.
std::string escapeComponent(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Everything else, every byte of UTF-8 text included, becomes %XX in upper-case hex; for
    // example "a b/é" becomes "a%20b%2F%C3%A9".
    if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool isConnectionID(std::string_view id) {
  // IDs are 1 to 128 ASCII letters, digits or hyphens, so an accepted ID goes into the path
  // without escaping and cannot hold "/" or ".".
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!isAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

Result<Traffic> decodeTraffic(std::string_view line) {
  auto invalid = [](const Failure& cause) {
    return Fail(Failure::Wrap("sing-box 控制接口返回的流量数据不是有效的 JSON：", cause));
  };
  Result<json::Value> value = json::Parse(line);
  if (!value) return invalid(value.error());
  // A JSON value of another kind is rejected here with its own reason, before the field reader
  // sees it.
  if (!value->is_object()) return invalid(Failure("not an object"));
  Result<json::Fields> fields = json::Fields::Of(*value);
  if (!fields) return invalid(fields.error());
  Traffic traffic;
  fields->Read("up", traffic.Up);
  fields->Read("down", traffic.Down);
  if (Result<void> st = fields->status(); !st) return invalid(st.error());
  return traffic;
}

Result<void> decodeStringList(const json::Value* value, std::vector<std::string>& out) {
  // An absent or null chains field leaves the list empty rather than failing.
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) return Fail("chains: not a list");
  for (const json::Value& item : value->as_array()) {
    std::string text;
    // Each element must be a string; the first one that is not fails the whole list.
    CORVANE_TRY(json::DecodeString(item, text));
    out.push_back(std::move(text));
  }
  return {};
}

Result<void> decodeMetadata(const json::Value* value, ConnectionMetadata& out) {
  // Absent or null metadata leaves every metadata field at its default.
  if (value == nullptr || value->is_null()) return {};
  Result<json::Fields> fields = json::Fields::Of(*value);
  if (!fields) return Fail(fields.error());
  fields->Read("network", out.Network);
  fields->Read("type", out.Type);
  fields->Read("sourceIP", out.SourceIP);
  fields->Read("destinationIP", out.DestinationIP);
  fields->Read("sourcePort", out.SourcePort);
  fields->Read("destinationPort", out.DestinationPort);
  fields->Read("host", out.Host);
  fields->Read("processPath", out.ProcessPath);
  return fields->status();
}

Result<Connection> decodeConnection(const json::Value& value) {
  Result<json::Fields> fields = json::Fields::Of(value);
  if (!fields) return Fail(fields.error());
  Connection c;
  fields->Read("id", c.ID);
  fields->Read("upload", c.Upload);
  fields->Read("download", c.Download);
  fields->Read("start", c.Start);
  fields->Read("rule", c.Rule);
  // Errors from the nested decoders are handed to the connection's Fields, so status() below
  // reports them together with the plain fields' errors.
  if (Result<void> st = decodeStringList(fields->Get("chains"), c.Chains); !st)
    fields->Fail(st.error());
  if (Result<void> st = decodeMetadata(fields->Get("metadata"), c.Metadata); !st) {
    fields->Fail(st.error());
  }
  CORVANE_TRY(fields->status());
  return c;
}

Result<Connections> decodeConnections(std::string_view body) {
  Result<json::Value> value = json::ParseFirst(body);
  if (!value) return Fail(value.error());
  Result<json::Fields> fields = json::Fields::Of(*value);
  if (!fields) return Fail(fields.error());
  Connections out;
  fields->Read("downloadTotal", out.DownloadTotal);
  fields->Read("uploadTotal", out.UploadTotal);
  // The totals are checked before the list is looked at, so a bad total fails the reply even when
  // the list is fine.
  CORVANE_TRY(fields->status());
  const json::Value* list = fields->Get("connections");
  // A missing or null list yields no connections while the totals are kept.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail("connections: not a list");
  for (const json::Value& item : list->as_array()) {
    Result<Connection> c = decodeConnection(item);
    // One bad entry fails the whole reply; no partial list is returned.
    if (!c) return Fail(c.error());
    out.List.push_back(std::move(*c));
  }
  return out;
}

// The engine's own words about a failure ("message"), or the status when it gave none.
std::string engineMessage(const http::Response& response) {
  // Any body that is not an object with a string "message" falls back to the status, e.g. "HTTP
  // 503".
  Result<json::Value> value = json::ParseFirst(response.body);
  if (value && value->is_object()) {
    if (const json::Value* message = value->Find("message"); message && message->is_string()) {
      return message->as_string();
    }
  }
  return fmt::format("HTTP {}", response.status);
}

}  // namespace

Result<void> FollowTraffic(const Client& client, const Context& ctx, std::string_view secret,
                           const std::function<Result<void>(const Traffic&)>& onSample) {
  // Holds the bytes received but not yet ended by a newline, carried from one chunk to the next.
  std::string pending;
  // Records why the sink stopped the read, so that reason, not the transport's, is returned when
  // the request fails.
  std::optional<Failure> sink_error;
  http::Request request = controllerRequest(client, "GET", "/traffic", secret);
  // The stream has no overall limit (http::Client() below takes no timeout); only idle_limit is
  // set from the client's limit.
  request.idle_limit = client.timeout;
  auto consume = [&](std::string_view chunk) -> Result<void> {
    pending.append(chunk);
    std::size_t start = 0;
    // Each complete line is handled in turn and start moves past its newline; with pending
    // "{a}\n{b}\n{c" two lines are decoded and "{c" waits for the next chunk.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line = std::string_view(pending).substr(start, end - start);
      // Lines of only spaces, tabs or carriage returns carry no sample and are skipped.
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      if (line.size() > kMaxTrafficLine) return Fail(kTrafficLineTooLong);
      Result<Traffic> traffic = decodeTraffic(line);
      if (!traffic) return Fail(traffic.error());
      // A failure from onSample stops the stream and is passed through unchanged.
      CORVANE_TRY(onSample(*traffic));
    }
    // Handled lines are dropped at once, leaving only the unterminated tail.
    pending.erase(0, start);
    // An unterminated tail longer than kMaxTrafficLine fails now instead of growing until a
    // newline arrives.
    if (pending.size() > kMaxTrafficLine) return Fail(kTrafficLineTooLong);
    return {};
  };
  request.body_sink = [&](std::string_view chunk) -> Result<void> {
    Result<void> st = consume(chunk);
    if (!st) sink_error = st.error();
    return st;
  };
  Result<http::Response> response = http::Client().Do(ctx, request);
  if (!response) {
    // The caller ending the stream is its normal end, whatever the read was doing then; bad data
    // and the caller's own failures pass through as they are.
    if (ctx.Done()) return {};
    // A sink failure (bad data, an over-long line, or onSample's own) wins over the transport's
    // wording of the aborted read.
    if (sink_error) return Fail(*sink_error);
    return Fail(transportError(client, ctx, response.error()));
  }
  // The status is tested only after the read, since the sink may already have consumed part of the
  // body.
  if (!isSuccess(response->status)) return Fail(replyStatusError(response->status));
  // The engine never ends the stream by itself while it runs.
  return Fail(Failure("sing-box 控制接口结束了流量数据"));
}

Result<Connections> GetConnections(const Client& client, const Context& ctx,
                                   std::string_view secret) {
  std::string body;
  bool too_long = false;  // the sink's own failure, passed on as it is
  http::Request request = controllerRequest(client, "GET", "/connections", secret);
  request.body_sink = [&](std::string_view chunk) -> Result<void> {
    // The sum is tested before appending, so body never grows past kMaxConnectionsReply, and a
    // reply of exactly that size is accepted.
    if (body.size() + chunk.size() > kMaxConnectionsReply) {
      too_long = true;
      return Fail("sing-box 控制接口返回的连接列表过长");
    }
    body.append(chunk);
    return {};
  };
  Result<http::Response> response = http::Client(client.timeout).Do(ctx, request);
  if (!response) {
    // When the sink stopped the read, the response error is returned without transportError's
    // rewording.
    if (too_long) return Fail(response.error());
    return Fail(transportError(client, ctx, response.error()));
  }
  if (!isSuccess(response->status)) return Fail(replyStatusError(response->status));
  Result<Connections> connections = decodeConnections(body);
  if (!connections) {
    return Fail(
        Failure::Wrap("sing-box 控制接口返回的连接列表不是有效的 JSON：", connections.error()));
  }
  return connections;
}

Result<void> CloseConnection(const Client& client, const Context& ctx, std::string_view id,
                             std::string_view secret) {
  // The ID is checked before anything is sent, and the message quotes the rejected text.
  if (!isConnectionID(id)) return Fail("连接 ID 不正确：" + std::string(id));
  // Only success matters here; the reply body is not read.
  CORVANE_ASSIGN_OR_RETURN(
      auto response,
      exchange(client, ctx,
               controllerRequest(client, "DELETE", "/connections/" + std::string(id), secret)));
  return {};
}

Result<void> CloseAllConnections(const Client& client, const Context& ctx,
                                 std::string_view secret) {
  auto response =
      exchange(client, ctx, controllerRequest(client, "DELETE", "/connections", secret));
  if (!response) return Fail(response.error());
  return {};
}

Result<std::int64_t> ProxyDelay(const Client& client, const Context& ctx, std::string_view tag,
                                std::string_view url, std::chrono::milliseconds timeout,
                                std::string_view secret) {
  // Tag and probe URL are both percent-encoded, so a tag with spaces or a URL holding "?" or "&"
  // stays one path segment or parameter; the timeout goes as a plain count of milliseconds.
  const std::string path = fmt::format("/proxies/{}/delay?url={}&timeout={}", escapeComponent(tag),
                                       escapeComponent(url), timeout.count());
  Result<http::Response> response =
      http::Client(client.timeout).Do(ctx, controllerRequest(client, "GET", path, secret));
  if (!response) return Fail(transportError(client, ctx, response.error()));
  // 404, 408 and 503 get their own messages before the generic 2xx test; 503 quotes the engine's
  // message when it gives one.
  switch (response->status) {
    case 404:
      return Fail("找不到节点出站 " + std::string(tag));
    case 408:
      return Fail("节点延迟测试超时");
    case 503:
      return Fail("节点延迟测试失败：" + engineMessage(*response));
    default:
      if (!isSuccess(response->status)) return Fail(replyStatusError(response->status));
  }
  Result<json::Value> value = json::ParseFirst(response->body);
  if (!value)
    return Fail(Failure::Wrap("sing-box 控制接口返回的延迟不是有效的 JSON：", value.error()));
  Result<json::Fields> fields = json::Fields::Of(*value);
  if (!fields)
    return Fail(Failure::Wrap("sing-box 控制接口返回的延迟不是有效的 JSON：", fields.error()));
  // The delay is optional so that an absent field can be told apart from a zero delay.
  std::optional<std::int64_t> delay;
  fields->Read("delay", delay);
  if (Result<void> st = fields->status(); !st) {
    return Fail(Failure::Wrap("sing-box 控制接口返回的延迟不是有效的 JSON：", st.error()));
  }
  // A missing or negative delay counts as a failed test, worded with the engine's message, or with
  // the status when there is none.
  if (!delay || *delay < 0) return Fail("节点延迟测试失败：" + engineMessage(*response));
  return *delay;
}

Result<std::string> GetVersion(const Client& client, const Context& ctx, std::string_view secret) {
  // Transport and status failures take exchange's wording; JSON failures below pass through
  // unwrapped.
  CORVANE_ASSIGN_OR_RETURN(
      auto response, exchange(client, ctx, controllerRequest(client, "GET", "/version", secret)));
  Result<json::Value> value = json::ParseFirst(response.body);
  if (!value) return Fail(value.error());
  Result<json::Fields> fields = json::Fields::Of(*value);
  if (!fields) return Fail(fields.error());
  std::string version;
  fields->Read("version", version);
  CORVANE_TRY(fields->status());
  return version;
}

}  // namespace corvane::singbox
