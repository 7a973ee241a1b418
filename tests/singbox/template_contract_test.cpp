#include "singbox/template_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_engine.h"

namespace corvane::singbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(TemplateContract, NamesEveryBrokenPart) {
  constexpr const char* kController =
      R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:39090"}})";
  const std::string good = testsupport::EngineTemplate();
  EXPECT_THAT(TemplateContractProblems(good), IsEmpty());
  // Tags match without regard to case, as the builder matches them.
  EXPECT_THAT(TemplateContractProblems(std::string(R"({"inbounds":[{"tag":"Mixed-In"}],)") +
                                       R"("outbounds":[{"tag":"PROXY"}],)" + kController + "}"),
              IsEmpty());

  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> problems;
  } cases[] = {
      {"not an object", "[1]", {"sing-box 配置模板格式不正确：顶层不是 JSON 对象"}},
      {"no lists",
       std::string("{") + kController + "}",
       {"sing-box 配置模板缺少 inbounds", "sing-box 配置模板缺少 outbounds"}},
      {"wrong tags",
       std::string(R"({"inbounds":[{"tag":"socks-in"}],"outbounds":[{"tag":"direct"}],)") +
           kController + "}",
       {"sing-box 配置模板缺少 mixed-in 入站", "sing-box 配置模板缺少 proxy 出站"}},
      {"controller elsewhere",
       testsupport::EngineTemplate({.controller = "0.0.0.0:39090"}),
       {"sing-box 配置模板的控制器地址是 0.0.0.0:39090，应为 127.0.0.1:39090"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the no-lists row, the inbounds problem comes before outbounds, and so does the mixed-in
    // problem before proxy in the wrong-tags row.
    EXPECT_EQ(TemplateContractProblems(c.config), c.problems);
  }
  // With an empty controller there is exactly one problem; only its wording is matched loosely.
  EXPECT_THAT(TemplateContractProblems(testsupport::EngineTemplate({.controller = ""})),
              ElementsAre(HasSubstr("未设置控制器")));
  // Truncated JSON gives a single parse problem, and no further checks are reported.
  EXPECT_THAT(TemplateContractProblems("{\"inbounds\": ["),
              ElementsAre(HasSubstr("sing-box 配置模板格式不正确：")));
}

}  // namespace
}  // namespace corvane::singbox
