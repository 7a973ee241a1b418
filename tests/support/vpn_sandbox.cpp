/*
 * Helpers for tests of the VPN commands. VpnEnv adds the fake account's base URL, the engine
 * directory and the controller log path to the sandbox environment. RecordedEnginePID reads the
 * engine PID from the state file. ReplaceWithSilentEngine kills that engine and swaps in one whose
 * controller hangs, rewriting the state file to point at it. VpnTest sets up the engine directory;
 * on teardown it kills any recorded engine and collects the ended children.
 */
#include "support/vpn_sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "base/json.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/reaper.h"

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
  // Returns -1 when the file is missing, the JSON does not parse, or pid is absent or not a
  // number.
  if (!Exists(path)) return -1;
  auto state = json::Parse(ReadFile(path));
  const json::Value* pid = state ? state->Find("pid") : nullptr;
  if (pid == nullptr || pid->kind() != json::Kind::kNumber) return -1;
  return static_cast<pid_t>(std::stoll(pid->number_literal()));
}

BackgroundProcess ReplaceWithSilentEngine(const Sandbox& box, const std::string& engine_bin) {
  const pid_t recorded = RecordedEnginePID(box);
  // The old engine is killed and collected first, so the later port check can only be answered by
  // the new engine.
  if (recorded <= 0 || !KillAndReap(recorded)) {
    ADD_FAILURE() << "no running engine recorded to replace";
    return {};
  }
  // The replacement gets only PATH and FAKE_ENGINE_CONTROLLER, not the sandbox environment.
  auto silent =
      BackgroundProcess::Start(engine_bin, {"run", "-c", box.state_dir() + "/singbox.runtime.json"},
                               {.env = {{"FAKE_ENGINE_CONTROLLER", "hang"}}},
                               box.Path("silent.out"), box.Path("silent.err"));
  if (!WaitPortOpen(kControllerPort, std::chrono::seconds(5))) {
    ADD_FAILURE() << "the silent engine's controller did not open";
    return silent;
  }
  const std::string path = box.state_dir() + "/vpn-state.json";
  std::string state = ReadFile(path);
  const std::string old_pid = std::to_string(recorded);
  // Swaps the first occurrence of the old PID's decimal text for the new PID.
  state.replace(state.find(old_pid), old_pid.size(), std::to_string(silent.pid()));
  // Every started_at string value is set to one fixed timestamp.
  state = std::regex_replace(state, std::regex(R"("started_at": "[^"]*")"),
                             R"("started_at": "2100-01-01T00:00:00Z")");
  WriteFile(path, state);
  return silent;
}

void VpnTest::SetUp() {
  BecomeChildSubreaper();
  engine_bin_ = MakeEngineDir(box_.Path("engine"));
}

void VpnTest::TearDown() {
  if (const pid_t pid = RecordedPID(); pid > 0) {
    ::kill(pid, SIGCONT);
    KillAndReap(pid);
  }
  // Collects any other ended children, such as descendants adopted through the subreaper.
  ReapExitedChildren();
}

std::map<std::string, std::string> VpnTest::Env() const {
  auto env = VpnEnv(box_, account_);
  // Entries in extra_env_ override those from VpnEnv that have the same name.
  for (const auto& [k, v] : extra_env_) env[k] = v;
  return env;
}

RunResult VpnTest::Corvane(const std::vector<std::string>& args,
                           std::optional<std::string> stdin_text) const {
  return RunCorvane(args, {.env = Env(), .stdin_text = std::move(stdin_text)});
}

}  // namespace corvane::testsupport
