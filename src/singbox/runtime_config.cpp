#include "singbox/runtime_config.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "singbox/template_contract.h"

namespace corvane::singbox {
namespace {

// 16 random bytes: a secret of 32 hexadecimal digits.
constexpr std::size_t kControllerSecretBytes = 16;

// The text of a string value; empty for any other kind.
std::string_view asString(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->as_string();
}

// An entry is tagged X when it is an object whose "tag" (the key itself exact) is a string
// equal to X under simple case folding.
bool hasTag(const json::Value& entry, std::string_view tag) {
  if (!entry.is_object()) return false;
  const json::Value* value = entry.Find("tag");
  return value != nullptr && value->is_string() && text::EqualFold(asString(value), tag);
}

// Reads the first JSON value of `bytes`; whatever follows it is ignored.
Result<json::Value> decodeJSON(std::string_view bytes) { return json::ParseFirst(bytes); }

// The template as an object: a top-level null reads as an empty configuration.
Result<json::Value> decodeTemplate(std::string_view bytes) {
  Result<json::Value> value = decodeJSON(bytes);
  if (!value) return value;
  if (value->is_null()) return json::Value(json::Object{});
  // Fields::Of reports a top-level value of another kind in the JSON layer's own words.
  if (Result<json::Fields> fields = json::Fields::Of(*value); !fields) return Fail(fields.error());
  return value;
}

Result<void> replaceProxyOutbound(json::Value& config, std::string_view nodeConfig) {
  json::Value* outbounds = config.Find("outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) {
    return Fail("sing-box 配置模板缺少 outbounds");
  }
  json::Array& list = outbounds->as_array();
  json::Value* proxy = nullptr;
  for (json::Value& entry : list) {
    if (hasTag(entry, "proxy")) {
      proxy = &entry;
      break;
    }
  }
  if (proxy == nullptr) return Fail("sing-box 配置模板缺少 proxy 出站");

  std::string_view trimmed = text::TrimSpace(nodeConfig);
  if (trimmed.empty() || trimmed == "null") return Fail("服务端未返回有效的节点配置");
  Result<json::Value> node = decodeJSON(nodeConfig);
  if (!node) return Fail(Failure::Wrap("服务端节点配置格式不正确：", node.error()));
  if (node->is_object() && node->Find("tag") == nullptr) node->Set("tag", json::Value("proxy"));
  *proxy = std::move(*node);
  return {};
}

Result<json::Array*> inboundList(json::Value& config) {
  json::Value* inbounds = config.Find("inbounds");
  if (inbounds == nullptr || !inbounds->is_array()) return Fail("sing-box 配置模板缺少 inbounds");
  return &inbounds->as_array();
}

Result<void> applyMixedInboundProxyPort(json::Value& config) {
  Result<json::Array*> inbounds = inboundList(config);
  if (!inbounds) return Fail(inbounds.error());
  for (json::Value& entry : **inbounds) {
    if (hasTag(entry, "mixed-in")) {
      entry.Set("listen_port", json::Value(std::int64_t{kMixedInboundPort}));
      break;
    }
  }
  return {};
}

json::Value tunInbound() {
  return json::Value(json::Object{
      {"type", json::Value("tun")},
      {"tag", json::Value("tun-in")},
      {"mtu", json::Value(1500)},
      {"address", json::Value("172.19.0.1/30")},
      {"auto_route", json::Value(true)},
      {"strict_route", json::Value(true)},
      {"stack", json::Value("system")},
  });
}

Result<void> applyTunInbound(json::Value& config) {
  Result<json::Array*> inbounds = inboundList(config);
  if (!inbounds) return Fail(inbounds.error());
  json::Array rebuilt;
  rebuilt.reserve((*inbounds)->size() + 1);
  rebuilt.push_back(tunInbound());
  for (json::Value& entry : **inbounds) {
    if (!hasTag(entry, "tun-in")) rebuilt.push_back(std::move(entry));
  }
  **inbounds = std::move(rebuilt);
  return {};
}

// The controller's settings when the template configures one, else nullptr.
json::Value* controllerSettings(json::Value& config) {
  json::Value* experimental = config.Find("experimental");
  json::Value* clash_api = experimental != nullptr ? experimental->Find("clash_api") : nullptr;
  return clash_api != nullptr && clash_api->is_object() ? clash_api : nullptr;
}

// Gives the controller a secret of its own for this start, unless the template sets one: the
// controller listens on a port every local user can reach, and without a secret anyone of them
// could change the engine's configuration.
Result<void> applyControllerSecret(json::Value& config) {
  json::Value* controller = controllerSettings(config);
  if (controller == nullptr) return {};
  if (!asString(controller->Find("secret")).empty()) return {};
  Result<std::string> secret = random::RandomHex(kControllerSecretBytes);
  if (!secret) return Fail(secret.error());
  controller->Set("secret", json::Value(std::move(*secret)));
  return {};
}

}  // namespace

std::string ControllerSecret(const std::string& runtimeConfigPath) {
  Result<std::string> bytes = files::ReadFile(runtimeConfigPath);
  if (!bytes) return "";
  Result<json::Value> config = json::Parse(*bytes);
  if (!config) return "";
  json::Value* controller = controllerSettings(*config);
  return controller != nullptr ? std::string(asString(controller->Find("secret"))) : "";
}

Result<std::string> NodeOutboundTag(const std::string& singboxDir,
                                    const std::string& runtimeConfigPath) {
  const Failure unknown("无法确定当前节点的出站");
  // The outbounds of the configuration at `path`, or an empty list.
  auto outboundsOf = [](const std::string& path) -> json::Array {
    Result<std::string> bytes = files::ReadFile(path);
    if (!bytes) return {};
    Result<json::Value> config = decodeJSON(*bytes);
    json::Value* list = config ? config->Find("outbounds") : nullptr;
    if (list == nullptr || !list->is_array()) return {};
    return std::move(list->as_array());
  };
  const json::Array template_outbounds = outboundsOf(filepath::Join({singboxDir, "config.json"}));
  const auto proxy = std::find_if(template_outbounds.begin(), template_outbounds.end(),
                                  [](const json::Value& entry) { return hasTag(entry, "proxy"); });
  if (proxy == template_outbounds.end()) return Fail(unknown);
  const auto index = static_cast<std::size_t>(proxy - template_outbounds.begin());
  const json::Array runtime_outbounds = outboundsOf(runtimeConfigPath);
  if (index >= runtime_outbounds.size()) return Fail(unknown);
  const std::string_view tag = asString(runtime_outbounds[index].Find("tag"));
  if (tag.empty()) return Fail(unknown);
  return std::string(tag);
}

Result<std::string> RuntimeConfigService::BuildRuntimeConfig(std::string_view nodeConfig) const {
  std::string template_path = filepath::Join({SingboxDir, "config.json"});
  Result<std::string> bytes = files::ReadFile(template_path);
  if (!bytes) {
    return Fail(Failure::Wrap("未找到 sing-box 配置模板 " + template_path + "：", bytes.error()));
  }
  Result<json::Value> config = decodeTemplate(*bytes);
  if (!config) return Fail(Failure::Wrap("sing-box 配置模板格式不正确：", config.error()));

  CORVANE_TRY(replaceProxyOutbound(*config, nodeConfig));
  CORVANE_TRY(applyMixedInboundProxyPort(*config));
  CORVANE_TRY(applyTunInbound(*config));
  CORVANE_TRY(applyControllerSecret(*config));

  CORVANE_TRY(files::MkdirPrivate(StateDir, 0755));
  std::string out = json::Write(*config, {.indent = true, .sort_keys = true}) + "\n";
  std::string path = filepath::Join({StateDir, kRuntimeConfigName});
  CORVANE_TRY(files::WriteFileAtomic(path, out, 0600, files::ExistingMode::kKeep));
  return path;
}

}  // namespace corvane::singbox
