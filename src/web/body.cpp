#include "web/body.h"

#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/json.h"
#include "web/reply.h"

namespace corvane::web {
namespace {

// The first JSON value of the body. When the body went on beyond what the server kept (or broke
// off), the value must visibly end inside the kept bytes: an object or array ends at its
// closing bracket, any other value needs one more byte after it, since "12" might have been
// the start of "123".
std::optional<json::Value> firstValue(const Request& request) {
  auto parsed = json::ParsePrefix(request.body);
  if (!parsed) return std::nullopt;
  auto& [value, used] = *parsed;
  if (request.body_truncated && !value.is_object() && !value.is_array() &&
      used >= request.body.size()) {
    return std::nullopt;
  }
  return std::move(value);
}

bool decodeFields(const Request& request, Response& response,
                  std::initializer_list<std::string_view> keys,
                  const std::function<void(json::Fields&)>& read) {
  const auto value = firstValue(request);
  bool ok = value.has_value();
  if (ok) {
    auto fields = json::Fields::Of(*value);
    ok = fields.has_value() && fields->UnknownKeys(keys).empty();
    if (ok) {
      read(*fields);
      ok = fields->status().has_value();
    }
  }
  if (!ok) writeJSON(response, 400, json::Object{{"error", "请求数据格式不正确"}});
  return ok;
}

}  // namespace

bool decodeBody(const Request& request, Response& response, LoginBody& target) {
  return decodeFields(request, response, {"email", "password"}, [&](json::Fields& f) {
    f.Read("email", target.Email);
    f.Read("password", target.Password);
  });
}

bool decodeBody(const Request& request, Response& response, SelectNodeBody& target) {
  return decodeFields(request, response, {"id"}, [&](json::Fields& f) { f.Read("id", target.ID); });
}

bool decodeBody(const Request& request, Response& response, RouteModeBody& target) {
  return decodeFields(request, response, {"mode"},
                      [&](json::Fields& f) { f.Read("mode", target.Mode); });
}

bool decodeBody(const Request& request, Response& response, StartBody& target) {
  return decodeFields(request, response, {"node_id"},
                      [&](json::Fields& f) { f.Read("node_id", target.NodeID); });
}

bool decodeBody(const Request& request, Response& response, CloseConnectionsBody& target) {
  return decodeFields(request, response, {"id", "all"}, [&](json::Fields& f) {
    f.Read("id", target.ID);
    f.Read("all", target.All);
  });
}

}  // namespace corvane::web
