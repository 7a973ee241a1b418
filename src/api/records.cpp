#include "api/records.h"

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

Status FromJSON(const json::Value& value, LoginResponseData& out) {
  auto fields = json::Fields::Of(value);
  if (!fields) return std::unexpected(fields.error());
  fields->Read("token", out.Token);
  fields->Read("vip_end_time", out.VipEndTime);
  fields->Read("is_vip", out.IsVIP);
  fields->Read("mb", out.MB);
  return fields->status();
}

Status FromJSON(const json::Value& value, NodeItem& out) {
  auto fields = json::Fields::Of(value);
  if (!fields) return std::unexpected(fields.error());
  fields->Read("id", out.ID);
  fields->Read("name", out.Name);
  fields->Read("is_free", out.IsFree);
  return fields->status();
}

Status FromJSON(const json::Value& value, NodeListResponseData& out) {
  auto fields = json::Fields::Of(value);
  if (!fields) return std::unexpected(fields.error());
  const json::Value* items = fields->Get("items");
  if (items == nullptr || items->is_null()) return fields->status();
  if (!items->is_array()) return Fail("json: cannot unmarshal items into a list of nodes");
  out.Items.emplace();
  for (const json::Value& element : items->as_array()) {
    NodeItem item;
    CORVANE_TRY(FromJSON(element, item));
    out.Items->push_back(std::move(item));
  }
  return fields->status();
}

Status FromJSON(const json::Value& value, VipConnectionInfoData& out) {
  auto fields = json::Fields::Of(value);
  if (!fields) return std::unexpected(fields.error());
  fields->Read("id", out.ID);
  fields->Read("name", out.Name);
  fields->ReadRaw("config", out.Config);
  return fields->status();
}

}  // namespace corvane::api
