/*
 * Writes request records as JSON values and reads response data straight from a json::Reader into
 * records, through ReadObject tables that map member names to fields. The node list also has a
 * serializer of its own that appends the compact text directly rather than building values.
 */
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
  // About 64 bytes per node is only an estimate; longer names simply make the string grow.
  out.reserve(16 + nodes->size() * 64);
  out += R"({"items":[)";
  char digits[24];
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const NodeItem& node = (*nodes)[i];
    // Only the first element goes without the separating comma.
    out += i == 0 ? R"({"id":)" : R"(,{"id":)";
    // 24 bytes hold any int64 (at most 20 characters with the sign), so to_chars cannot run out of
    // room and its error code goes unchecked.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, node.ID);
    out.append(digits, end);
    out += R"(,"name":)";
    json::AppendQuoted(out, node.Name);
    out += R"(,"is_free":)";
    // IsFree is a string field, so it is written quoted as the service sent it.
    json::AppendQuoted(out, node.IsFree);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<void> FromJSON(json::Reader& in, LoginResponseData& out) {
  return in.ReadObject({{"token", &out.Token},
                        {"vip_end_time", &out.VipEndTime},
                        {"is_vip", &out.IsVIP},
                        {"mb", &out.MB}});
}

Result<void> FromJSON(json::Reader& in, NodeItem& out) {
  return in.ReadObject({{"id", &out.ID}, {"name", &out.Name}, {"is_free", &out.IsFree}});
}

Result<void> FromJSON(json::Reader& in, NodeListResponseData& out) {
  // Null leaves Items as nothing, an array is read element by element, and any other type is
  // skipped and then reported as a failure.
  const auto read_items = [&out](json::Reader& items) -> Result<void> {
    switch (items.Peek()) {
      case json::Kind::kNull:
        return items.Skip();
      case json::Kind::kArray:
        break;
      default:
        CORVANE_TRY(items.Skip());
        return Fail("json: cannot unmarshal items into a list of nodes");
    }
    // Emplacing before the read means an empty array gives an empty vector, which differs from the
    // nothing of a missing or null list.
    out.Items.emplace();
    return items.ReadArray([&out](json::Reader& element) -> Result<void> {
      NodeItem item;
      CORVANE_TRY(FromJSON(element, item));
      out.Items->push_back(std::move(item));
      return {};
    });
  };
  return in.ReadObject(
      {{"items", json::Nested{read_items, [&out, before = out.Items] { out.Items = before; }}}});
}

Result<void> FromJSON(json::Reader& in, VipConnectionInfoData& out) {
  // Config is kept as the raw JSON text of the member rather than being decoded.
  return in.ReadObject(
      {{"id", &out.ID}, {"name", &out.Name}, {"config", json::RawJSON{&out.Config}}});
}

}  // namespace corvane::api
