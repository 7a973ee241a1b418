#include "api/records.h"

#include <charconv>

namespace corvane::api {

json::Value ToJSON(const LoginRequest& request) {
  return json::Object{{"email", request.Email}, {"password", request.Password}};
}

json::Value ToJSON(const VipConnectionInfoRequest& request) {
  return json::Object{{"id", request.ID}};
}

json::Value ToJSON(const NodeItem& item) {
  return json::Object{{"id", item.ID}, {"name", item.Name}, {"is_free", item.IsFree}};
}

std::string NodeListJSON(const NodeList& nodes) {
  if (!nodes) return R"({"items":null})";
  std::string out;
  out.reserve(16 + nodes->size() * 64);
  out += R"({"items":[)";
  char digits[24];
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const NodeItem& node = (*nodes)[i];
    out += i == 0 ? R"({"id":)" : R"(,{"id":)";
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, node.ID);
    out.append(digits, end);
    out += R"(,"name":)";
    json::AppendQuoted(out, node.Name);
    out += R"(,"is_free":)";
    json::AppendQuoted(out, node.IsFree);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<void> FromJSON(const json::View& value, LoginResponseData& out) {
  CORVANE_ASSIGN_OR_RETURN(auto fields, json::ViewFields::Of(value));
  fields.Read("token", out.Token);
  fields.Read("vip_end_time", out.VipEndTime);
  fields.Read("is_vip", out.IsVIP);
  fields.Read("mb", out.MB);
  return fields.status();
}

Result<void> FromJSON(const json::View& value, NodeItem& out) {
  CORVANE_ASSIGN_OR_RETURN(auto fields, json::ViewFields::Of(value));
  fields.Read("id", out.ID);
  fields.Read("name", out.Name);
  fields.Read("is_free", out.IsFree);
  return fields.status();
}

Result<void> FromJSON(const json::View& value, NodeListResponseData& out) {
  CORVANE_ASSIGN_OR_RETURN(auto fields, json::ViewFields::Of(value));
  const json::View* items = fields.Get("items");
  if (items == nullptr || items->is_null()) return fields.status();
  if (!items->is_array()) return Fail("json: cannot unmarshal items into a list of nodes");
  out.Items.emplace();
  CORVANE_TRY(items->ForEachElement([&](const json::View& element) -> Result<void> {
    NodeItem item;
    CORVANE_TRY(FromJSON(element, item));
    out.Items->push_back(std::move(item));
    return {};
  }));
  return fields.status();
}

Result<void> FromJSON(const json::View& value, VipConnectionInfoData& out) {
  CORVANE_ASSIGN_OR_RETURN(auto fields, json::ViewFields::Of(value));
  fields.Read("id", out.ID);
  fields.Read("name", out.Name);
  fields.ReadRaw("config", out.Config);
  return fields.status();
}

}  // namespace corvane::api
