// Request bodies of the console's API: one JSON object per request, decoded into the route's
// record. Keys match the record's fields without regard to case; any other key, a value of the
// wrong type, or a body that is not one JSON object (or null) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/message.h"

namespace corvane::web {

struct LoginBody {
  std::string Email;     // "email"
  std::string Password;  // "password"
};

struct SelectNodeBody {
  std::int64_t ID = 0;  // "id"
};

struct RouteModeBody {
  std::string Mode;  // "mode"
};

struct StartBody {
  std::optional<std::int64_t> NodeID;  // "node_id"; absent or null: no node given
};

// Decodes the first JSON value of the body (which must end within the first kMaxBodyBytes
// bytes) into `target`. On failure answers 400 {"error": "请求数据格式不正确"} and returns
// false, and the handler stops. A body of null leaves every field at its zero value.
bool decodeBody(const Request& request, Response& response, LoginBody& target);
bool decodeBody(const Request& request, Response& response, SelectNodeBody& target);
bool decodeBody(const Request& request, Response& response, RouteModeBody& target);
bool decodeBody(const Request& request, Response& response, StartBody& target);

}  // namespace corvane::web
