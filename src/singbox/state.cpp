/*
 * Converts the engine State record to and from its JSON file form. EncodeState builds an ordered
 * object with the seven fixed keys and adds the supervisor object only when one is set.
 * DecodeState reads the same keys back through json::Fields: each Read carries on past a bad
 * member, and the collected status is checked at the end. Times go through FormatRFC3339Nano and
 * ParseRFC3339, with null standing for the zero time.
 */
#include "singbox/state.h"

#include "base/json.h"

namespace corvane::singbox {

std::string EncodeState(const State& state) {
  json::Object object{
      {"pid", json::Value(state.PID)},
      {"runtime_config_path", json::Value(state.RuntimeConfigPath)},
      {"log_path", json::Value(state.LogPath)},
      {"node_id", json::Value(state.NodeID)},
      {"node_name", json::Value(state.NodeName)},
      {"route_mode", json::Value(state.RouteMode)},
      {"started_at", json::Value(FormatRFC3339Nano(state.StartedAt))},
  };
  if (state.Supervisor) {
    const Supervision& s = *state.Supervisor;
    // A zero LastRestartAt (no restart yet) is written as null rather than as year-1 text;
    // ReadTime reads that null back as the zero time by leaving the field at its default.
    object.emplace_back(
        "supervisor",
        json::Object{{"pid", json::Value(s.PID)},
                     {"restarts", json::Value(s.Restarts)},
                     {"last_restart_at", s.LastRestartAt.IsZero()
                                             ? json::Value(nullptr)
                                             : json::Value(FormatRFC3339Nano(s.LastRestartAt))}});
  }
  json::Value value(std::move(object));
  return json::Write(value, {.indent = true}) + "\n";
}

namespace {

// Reads an RFC 3339 text or null into `out`, reporting a bad one through `fields`.
void ReadTime(json::Fields& fields, std::string_view key, Timestamp& out) {
  const json::Value* value = fields.Get(key);
  // A missing or null key leaves `out` as it was, so a default-constructed field stays the zero
  // time.
  if (value == nullptr || value->is_null()) return;
  std::string text;
  if (Result<void> st = json::DecodeString(*value, text); !st) {
    fields.Fail(st.error());
  } else if (Result<Timestamp> t = ParseRFC3339(text); !t) {
    fields.Fail(t.error());
  } else {
    out = *t;
  }
}

}  // namespace

Result<State> DecodeState(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return Fail(value.error());
  Result<json::Fields> fields = json::Fields::Of(*value);
  if (!fields) return Fail(fields.error());

  State state;
  fields->Read("pid", state.PID);
  fields->Read("runtime_config_path", state.RuntimeConfigPath);
  fields->Read("log_path", state.LogPath);
  fields->Read("node_id", state.NodeID);
  fields->Read("node_name", state.NodeName);
  fields->Read("route_mode", state.RouteMode);
  ReadTime(*fields, "started_at", state.StartedAt);
  // An absent or null supervisor leaves Supervisor empty. Any value that Fields::Of rejects as an
  // object ends the decode at once with its error.
  if (const json::Value* supervisor = fields->Get("supervisor");
      supervisor != nullptr && !supervisor->is_null()) {
    Result<json::Fields> inner = json::Fields::Of(*supervisor);
    if (!inner) return Fail(inner.error());
    Supervision s;
    inner->Read("pid", s.PID);
    inner->Read("restarts", s.Restarts);
    ReadTime(*inner, "last_restart_at", s.LastRestartAt);
    // The inner status is checked before the outer one, so a bad supervisor member is what gets
    // reported even when a top-level member also failed.
    CORVANE_TRY(inner->status());
    state.Supervisor = s;
  }
  CORVANE_TRY(fields->status());
  return state;
}

}  // namespace corvane::singbox
