// The records of the account service's endpoints, with their JSON forms. Requests are written
// as compact JSON with their keys in record order; responses are read with the usual decoder
// rules: a missing member or null leaves the field empty, unknown members are ignored, and a
// value of another JSON type fails the decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvane::api {

// Where each endpoint lives, relative to the service's base URL.
inline constexpr const char* kLoginPath = "/user/login";
inline constexpr const char* kNodeListPath = "/node/list/v2";
inline constexpr const char* kVipConnectionInfoPath = "/node/vip-connection-info/v2";

// Body of PUT /user/login.
struct LoginRequest {
  std::string Email;
  std::string Password;
};

// Result of a login.
struct LoginResponseData {
  std::string Token;
  std::string VipEndTime;
  bool IsVIP = false;
  double MB = 0;
};

// One node of the service's list. IsFree is carried through as the service sent it.
struct NodeItem {
  std::int64_t ID = 0;
  std::string Name;
  std::string IsFree;
};

// The node list as the service sent it: nothing when it left the list out or sent null, which
// the web console answers differently from an empty list.
using NodeList = std::optional<std::vector<NodeItem>>;

// Result of GET /node/list/v2.
struct NodeListResponseData {
  NodeList Items;
};

// Body of POST /node/vip-connection-info/v2.
struct VipConnectionInfoRequest {
  std::int64_t ID = 0;
};

// Result of the connection information request. Config is the node's outbound configuration
// as compact JSON text: "" when the member was missing, "null" when it was null.
struct VipConnectionInfoData {
  std::int64_t ID = 0;
  std::string Name;
  std::string Config;
};

// Request bodies as JSON values.
json::Value ToJSON(const LoginRequest& request);
json::Value ToJSON(const VipConnectionInfoRequest& request);
// NodeItem as the web console writes it: {"id", "name", "is_free"}.
json::Value ToJSON(const NodeItem& item);
// The web console's node list reply as compact JSON, {"items":[...]} or {"items":null} when the
// service sent no list: the bytes json::Write gives for the items' ToJSON, written straight from
// the records without building a tree of ten thousand values first.
std::string NodeListJSON(const NodeList& nodes);

// Decoders of the response data, each reading the value at the reader's position in the same
// pass that checks the reply (no tree of a large node list); each fails when a member has the
// wrong JSON type.
Result<void> FromJSON(json::Reader& in, LoginResponseData& out);
Result<void> FromJSON(json::Reader& in, NodeItem& out);
Result<void> FromJSON(json::Reader& in, NodeListResponseData& out);
Result<void> FromJSON(json::Reader& in, VipConnectionInfoData& out);

}  // namespace corvane::api
