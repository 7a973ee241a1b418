#include "support/vpn_sandbox.h"

#include "base/json.h"
#include "support/fs.h"

namespace corvane::testsupport {

std::map<std::string, std::string> VpnEnv(const Sandbox& box, const FakeAccount& account) {
  auto env = box.Env();
  env["CORVANE_API_BASE_URL"] = account.BaseURL();
  env["CORVANE_SINGBOX_DIR"] = box.Path("engine");
  env["FAKE_ENGINE_RECORD"] = box.Path("controller.log");
  return env;
}

pid_t RecordedEnginePID(const Sandbox& box) {
  const std::string path = box.state_dir() + "/vpn-state.json";
  if (!Exists(path)) return -1;
  auto state = json::Parse(ReadFile(path));
  const json::Value* pid = state ? state->Find("pid") : nullptr;
  if (pid == nullptr || pid->kind() != json::Kind::kNumber) return -1;
  return static_cast<pid_t>(std::stoll(pid->number_literal()));
}

}  // namespace corvane::testsupport
