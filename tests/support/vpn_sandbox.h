// A sandbox in which the real binary runs the VPN: the fake account service and the stand-in
// engine in the sandbox's "engine" directory (see MakeEngineDir).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_account.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::testsupport {

// The sandbox's environment pointed at `account` and at the engine directory <root>/engine,
// with the stand-in recording its controller requests in <root>/controller.log.
std::map<std::string, std::string> VpnEnv(const Sandbox& box, const FakeAccount& account);

// The engine PID that the sandbox's vpn-state.json records, or -1 when there is none.
pid_t RecordedEnginePID(const Sandbox& box);

// A signed-in session.json, and the service's connection answer for node 7, "Tokyo".
inline constexpr const char* kSignedInSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";
inline constexpr const char* kTokyoConnectionAnswer =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"socks","server":"127.0.0.1","server_port":1080}}})";

// Swaps the sandbox's running engine for a silent one: stops the recorded engine by its PID,
// starts `engine_bin` again on the same runtime configuration with a controller that accepts
// connections and never answers, and records it in its place (its PID, and a start time after
// its start). A failure fails the current test and yields a handle without a process.
BackgroundProcess ReplaceWithSilentEngine(const Sandbox& box, const std::string& engine_bin);

// A test in which the real binary runs the VPN in a sandbox of its own. SetUp makes the test a
// child subreaper and puts the stand-in engine in <root>/engine; TearDown stops the engine the
// sandbox recorded (resuming it first, in case the test stopped it) and reaps what is left.
class VpnTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // VpnEnv with `extra_env_` on top.
  std::map<std::string, std::string> Env() const;
  // Runs the binary in Env().
  RunResult Corvane(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt) const;
  pid_t RecordedPID() const { return RecordedEnginePID(box_); }
  std::string StatePath() const { return box_.state_dir() + "/vpn-state.json"; }

  Sandbox box_;
  FakeAccount account_;
  std::string engine_bin_;  // the stand-in engine in <root>/engine
  std::map<std::string, std::string> extra_env_;
};

}  // namespace corvane::testsupport
