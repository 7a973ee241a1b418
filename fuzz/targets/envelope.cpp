// The account service's envelope: the first two bytes pick the HTTP status, the rest is the
// body. Every response becomes either the decoded node list or an error with a message, and
// only a 2xx response is ever accepted. The list read in the pass that checks the body is the one
// a tree of the whole body gives, and a refused response leaves the record as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/client.h"
#include "check.h"

using namespace corvane;

namespace {

// The node list decoded from a tree of the whole body, with the decoder rules of json::Fields.
std::optional<api::NodeList> FromTree(const std::string& body) {
  auto tree = json::Parse(body);
  if (!tree) return std::nullopt;
  auto envelope = json::Fields::Of(*tree);
  if (!envelope) return std::nullopt;
  const json::Value* data = envelope->Get("data");
  if (data == nullptr) return api::NodeList{};
  auto fields = json::Fields::Of(*data);
  if (!fields) return std::nullopt;
  const json::Value* items = fields->Get("items");
  if (items == nullptr || items->is_null()) return api::NodeList{};
  if (!items->is_array()) return std::nullopt;
  std::vector<api::NodeItem> nodes;
  for (const json::Value& element : items->as_array()) {
    auto node = json::Fields::Of(element);
    if (!node) return std::nullopt;
    api::NodeItem item;
    node->Read("id", item.ID);
    node->Read("name", item.Name);
    node->Read("is_free", item.IsFree);
    if (!node->status()) return std::nullopt;
    nodes.push_back(std::move(item));
  }
  return nodes;
}

bool SameNodes(const api::NodeList& a, const api::NodeList& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const api::NodeItem &x = (*a)[i], &y = (*b)[i];
    if (x.ID != y.ID || x.Name != y.Name || x.IsFree != y.IsFree) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  http::Response response;
  response.status = 100 + (data[0] << 8 | data[1]) % 500;
  response.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  api::NodeListResponseData nodes;
  auto status = api::DecideResponse(response, api::DecoderFor(nodes));
  if (status) {
    FUZZ_CHECK(response.status >= 200 && response.status <= 299);
    const auto tree = FromTree(response.body);
    FUZZ_CHECK(tree.has_value() && SameNodes(*tree, nodes.Items));
  } else {
    FUZZ_CHECK(!status.error().message().empty());
    FUZZ_CHECK(!nodes.Items.has_value());
  }
  return 0;
}
