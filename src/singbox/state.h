// The engine state record and its file form, vpn-state.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "singbox/timestamp.h"

namespace corvane::singbox {

// The `corvane run` process that keeps the engine up, while there is one.
struct Supervision {
  std::int64_t PID = 0;
  // Engine restarts so far, and when the last one happened (zero before the first).
  std::int64_t Restarts = 0;
  Timestamp LastRestartAt;

  bool operator==(const Supervision&) const = default;
};

// What a start recorded about the engine it left running.
struct State {
  // The engine's process ID, which is also the ID of its process group.
  std::int64_t PID = 0;
  // The configuration file handed to the engine.
  std::string RuntimeConfigPath;
  // The engine log its output is appended to.
  std::string LogPath;
  // The account service's ID and name of the node in use.
  std::int64_t NodeID = 0;
  std::string NodeName;
  // The route mode chosen for this start.
  std::string RouteMode;
  // When the state was recorded, in the local zone of that moment.
  Timestamp StartedAt;
  // Only while supervised; its key is absent otherwise, so the file is then unchanged.
  std::optional<Supervision> Supervisor;

  bool operator==(const State&) const = default;
};

// The file form: all seven keys in field order (and "supervisor" last while supervised), two-space
// indented, one line feed at the end.
std::string EncodeState(const State& state);

// Reads the file form: exactly one JSON value; keys matched exactly, else without regard to
// case; unknown keys ignored and missing keys left at zero; started_at an RFC 3339 text or null.
Result<State> DecodeState(std::string_view text);

}  // namespace corvane::singbox
