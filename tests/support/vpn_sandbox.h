// A sandbox in which the real binary runs the VPN: the fake account service and the stand-in
// engine in the sandbox's "engine" directory (see MakeEngineDir).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "support/fake_account.h"
#include "support/sandbox.h"

namespace corvane::testsupport {

// The sandbox's environment pointed at `account` and at the engine directory <root>/engine,
// with the stand-in recording its controller requests in <root>/controller.log.
std::map<std::string, std::string> VpnEnv(const Sandbox& box, const FakeAccount& account);

// The engine PID that the sandbox's vpn-state.json records, or -1 when there is none.
pid_t RecordedEnginePID(const Sandbox& box);

}  // namespace corvane::testsupport
