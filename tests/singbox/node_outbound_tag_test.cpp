// Finding the node's outbound in the runtime configuration by where the template's proxy stood.
#include <gtest/gtest.h>

#include "singbox/runtime_config.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

TEST(NodeOutboundTagTest, ReadsTheOutboundWhereTheTemplatesProxyStood) {
  testsupport::Sandbox box;
  struct Case {
    std::string template_json;  // empty: no template file
    std::string runtime_json;   // empty: no runtime file
    std::string want;           // the tag, or empty for the error
  } cases[] = {
      {R"({"outbounds":[{"tag":"direct"},{"tag":"Proxy"}]})",
       R"({"outbounds":[{"tag":"direct"},{"tag":"东京-01","type":"vless"}]})", "东京-01"},
      {R"({"outbounds":[{"tag":"proxy"}]})", R"({"outbounds":[{"tag":"proxy"}]})", "proxy"},
      // Another tag where the proxy stood, but nothing there in the runtime file.
      {R"({"outbounds":[{"tag":"direct"},{"tag":"proxy"}]})", R"({"outbounds":[{"tag":"x"}]})", ""},
      {R"({"outbounds":[{"tag":"direct"}]})", R"({"outbounds":[{"tag":"direct"}]})", ""},
      {R"({"outbounds":[{"tag":"proxy"}]})", R"({"outbounds":[{"type":"socks"}]})", ""},
      {R"({"outbounds":[{"tag":"proxy"}]})", "", ""},
      {"", R"({"outbounds":[{"tag":"proxy"}]})", ""},
      {"not json", R"({"outbounds":[{"tag":"proxy"}]})", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = box.Path("engine" + std::to_string(n));
    const std::string runtime = box.Path("runtime" + std::to_string(n++) + ".json");
    if (!c.template_json.empty()) testsupport::WriteFile(dir + "/config.json", c.template_json);
    if (!c.runtime_json.empty()) testsupport::WriteFile(runtime, c.runtime_json);
    Result<std::string> tag = NodeOutboundTag(dir, runtime);
    if (c.want.empty()) {
      ASSERT_FALSE(tag.has_value()) << c.template_json << " / " << c.runtime_json;
      EXPECT_EQ(tag.error().message(), "无法确定当前节点的出站");
    } else {
      ASSERT_TRUE(tag.has_value()) << c.template_json << ": " << tag.error().message();
      EXPECT_EQ(*tag, c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::singbox
