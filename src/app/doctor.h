// The doctor: every check that decides whether a start can work, each with a verdict, what it
// found and, unless it passed, one line of advice. It only looks: nothing is started, stopped,
// written or signalled. Each check has its own time limit and the whole run ends by the
// context's deadline, even when the network hangs.
#pragma once

#include <string>
#include <vector>

#include "app/service.h"
#include "base/context.h"
#include "base/json.h"

namespace corvane::app {

enum class Verdict { kPassed, kWarning, kFailed };

struct Check {
  // A stable name for scripts ("engine_dir", "port_32081", ...).
  std::string ID;
  // What was checked, for people.
  std::string Title;
  Verdict Result = Verdict::kPassed;
  // What the check found.
  std::string Detail;
  // What to do about it; empty for a passed check.
  std::string Advice;
};

struct DoctorReport {
  std::vector<Check> Checks;
  // The engine's version as it reports it, for the report archive; empty when unknown.
  std::string EngineVersion;

  // True when any check failed.
  bool Failed() const;
};

// How long the whole run may take at most.
inline constexpr auto kDoctorDeadline = std::chrono::milliseconds(9500);

// Runs every check in order; checks still waiting when `ctx` ends report that they ran out of
// time.
DoctorReport RunDoctor(const Service& service, const Context& ctx);

// "passed", "warning" or "failed".
std::string_view VerdictName(Verdict verdict);

// {"ok": <nothing failed>, "passed": n, "warnings": n, "failed": n, "checks": [{"id", "title",
// "result", "detail", "advice" (only when not passed)}...]}
json::Value ToJSON(const DoctorReport& report);

// ---- The checks, by subject; each appends to `checks` --------------------------------------

// The engine directory, its template files and contract, the executable and its version.
void CheckEngine(const Service& service, const Context& ctx, DoctorReport& report);
// The TUN device and the permission to create an interface.
void CheckTun(const Service& service, std::vector<Check>& checks);
// The reserved ports.
void CheckPorts(const Service& service, std::vector<Check>& checks);
// The session: present, membership, allowance.
void CheckSession(const Service& service, std::vector<Check>& checks);
// The recorded engine and the runtime configuration's mode.
void CheckRunningState(const Service& service, std::vector<Check>& checks);
// Competing tunnel interfaces, an IPv6 default route, the resolver.
void CheckNetwork(std::vector<Check>& checks);
// The account service: name resolution, TCP, TLS, reply time, proxy variables, and the clock
// against its Date header.
void CheckAccountService(const Service& service, const Context& ctx, std::vector<Check>& checks);

}  // namespace corvane::app
