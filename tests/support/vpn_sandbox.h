// A sandbox in which the real binary runs the VPN: the fake account service and the stand-in
// engine in the sandbox's "engine" directory (see MakeEngineDir).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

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

}  // namespace corvane::testsupport
