#include "api/records.h"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

// The node list written straight from the records gives the bytes of the tree it replaces.
TEST(RecordsTest, NodeListJSONIsTheTreeWritten) {
  const NodeList cases[] = {
      std::nullopt,
      std::vector<NodeItem>{},
      std::vector<NodeItem>{{7, "东京 03", "0"}},
      std::vector<NodeItem>{{-1, "<b>\"x\"</b>\n", "1"},
                            {INT64_MAX, "bad \xff utf-8 \xE2\x80\xA8", ""},
                            {INT64_MIN, "", "yes"}},
  };
  for (const NodeList& nodes : cases) {
    json::Value tree = json::Object{{"items", nullptr}};
    if (nodes) {
      json::Array items;
      for (const NodeItem& node : *nodes) items.push_back(ToJSON(node));
      tree = json::Object{{"items", std::move(items)}};
    }
    EXPECT_EQ(NodeListJSON(nodes), json::Write(tree)) << json::Write(tree);
  }
}

}  // namespace
}  // namespace corvane::api
