/*
 * Checks the template config.json against what the builder and the route-mode client rely on, and
 * gathers every problem rather than stopping at the first. A parse failure or a non-object top
 * level returns that one message alone. Otherwise the inbounds, the outbounds and the controller
 * address are checked independently, and each adds at most one message.
 */
#include "singbox/template_contract.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace corvane::singbox {
namespace {

// True when `config` has an array `list` with an object whose "tag" string folds to `tag`.
bool hasTaggedEntry(const json::Value& config, std::string_view list, std::string_view tag) {
  const json::Value* entries = config.Find(list);
  if (entries == nullptr || !entries->is_array()) return false;
  for (const json::Value& entry : entries->as_array()) {
    // Entries that are not objects, or whose tag is missing or not a string, are skipped rather
    // than reported.
    const json::Value* value = entry.is_object() ? entry.Find("tag") : nullptr;
    if (value != nullptr && value->is_string() && text::EqualFold(value->as_string(), tag)) {
      return true;
    }
  }
  return false;
}

bool isArray(const json::Value& config, std::string_view key) {
  const json::Value* value = config.Find(key);
  return value != nullptr && value->is_array();
}

// The controller address the template sets, or "" when it sets none.
std::string controllerAddress(const json::Value& config) {
  const json::Value* experimental = config.Find("experimental");
  const json::Value* clash_api =
      experimental != nullptr ? experimental->Find("clash_api") : nullptr;
  const json::Value* address =
      clash_api != nullptr ? clash_api->Find("external_controller") : nullptr;
  // A non-string external_controller reads as unset, so it gives the "not set" message rather than
  // the mismatch one.
  return address != nullptr && address->is_string() ? address->as_string() : "";
}

}  // namespace

std::vector<std::string> TemplateContractProblems(std::string_view templateText) {
  auto config = json::ParseFirst(templateText);
  if (!config) return {"sing-box 配置模板格式不正确：" + config.error().message()};
  if (!config->is_object()) return {"sing-box 配置模板格式不正确：顶层不是 JSON 对象"};

  std::vector<std::string> problems;
  if (!isArray(*config, "inbounds")) {
    problems.emplace_back("sing-box 配置模板缺少 inbounds");
  } else if (!hasTaggedEntry(*config, "inbounds", "mixed-in")) {
    problems.emplace_back("sing-box 配置模板缺少 mixed-in 入站");
  }
  if (!isArray(*config, "outbounds")) {
    problems.emplace_back("sing-box 配置模板缺少 outbounds");
  } else if (!hasTaggedEntry(*config, "outbounds", "proxy")) {
    problems.emplace_back("sing-box 配置模板缺少 proxy 出站");
  }
  const std::string address = controllerAddress(*config);
  if (address.empty()) {
    problems.emplace_back(
        fmt::format("sing-box 配置模板未设置控制器（experimental.clash_api.external_controller "
                    "应为 {}）",
                    kControllerAddress));
  } else if (address != kControllerAddress) {
    problems.emplace_back(
        fmt::format("sing-box 配置模板的控制器地址是 {}，应为 {}", address, kControllerAddress));
  }
  return problems;
}

}  // namespace corvane::singbox
