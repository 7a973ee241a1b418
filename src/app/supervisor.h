// `corvane run`: the engine started as `start` starts it, then kept up in the foreground for a
// service manager. An engine that exits, or whose controller stops answering, is restarted with
// back-off and gets the saved route mode again; too many failures in a row end the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

#include "app/service.h"
#include "base/error.h"
#include "singbox/state.h"

namespace corvane::app {

// The exit status of a supervisor that gave up, distinct from the 1 of every other failure so
// that a service manager can be told not to restart it.
inline constexpr int kSupervisorGaveUpStatus = 3;

// The supervisor's timings. CORVANE_RUN_TIME_SCALE, a number in (0, 1], scales every one of them
// down together (tests run a crash loop in seconds with it); anything else leaves them as they are.
struct SupervisorTimings {
  Duration health_interval = std::chrono::seconds(10);
  int health_failures = 3;
  Duration first_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(60);
  // Running this long resets the back-off and the failed-restart count.
  Duration stable_after = std::chrono::minutes(5);
  // This many failures within the window end the run.
  Duration failure_window = std::chrono::minutes(10);
  int failures_to_give_up = 10;
  // After this many failed restarts in a row the node's connection information is fetched again.
  int failed_restarts_before_refetch = 3;
  // How long a change of the network, or a resume from suspend, waits for the rest of its burst
  // before the engine's open connections are closed.
  Duration network_settle = std::chrono::milliseconds(1500);

  static SupervisorTimings FromEnvironment();
};

// True when the supervisor recorded in `state` is still that `corvane run` process.
bool isSupervisorRunning(const singbox::State& state);

// Ends the supervisor recorded in `state`, if it runs: SIGTERM (it then stops its engine and
// clears the state), up to 20 s for it to end, then SIGKILL. True when one was running.
bool StopSupervisor(const singbox::State& state);

// Starts the engine exactly as Start does (`started` is called with its result), then watches it
// until SIGTERM or SIGINT, which stop it as Stop does and return success. When the machine's
// addresses or default routes change (the engine's own TUN interface aside), or the machine
// wakes from suspend, the engine's open connections are closed through its controller and its
// health is checked at once. Refuses to start while
// another supervisor runs. Giving up stops the engine, clears the state and returns an error
// with the last log lines and the ExitStatus payload kSupervisorGaveUpStatus. Events are written
// to `log` one line each.
Result<void> RunSupervised(const Service& service, std::optional<std::int64_t> node_id,
                           const std::function<void(const StartResult&)>& started,
                           std::ostream& log);

}  // namespace corvane::app
