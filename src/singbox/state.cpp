#include "singbox/state.h"

#include "base/json.h"

namespace corvane::singbox {

std::string EncodeState(const State& state) {
  json::Value value(json::Object{
      {"pid", json::Value(state.PID)},
      {"runtime_config_path", json::Value(state.RuntimeConfigPath)},
      {"log_path", json::Value(state.LogPath)},
      {"node_id", json::Value(state.NodeID)},
      {"node_name", json::Value(state.NodeName)},
      {"route_mode", json::Value(state.RouteMode)},
      {"started_at", json::Value(FormatRFC3339Nano(state.StartedAt))},
  });
  return json::Write(value, {.indent = true}) + "\n";
}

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
  std::string started_at;
  const json::Value* started = fields->Get("started_at");
  if (started != nullptr && !started->is_null()) {
    if (Status st = json::DecodeString(*started, started_at); !st) {
      fields->Fail(st.error());
    } else if (Result<Timestamp> t = ParseRFC3339(started_at); !t) {
      fields->Fail(t.error());
    } else {
      state.StartedAt = *t;
    }
  }
  CORVANE_TRY(fields->status());
  return state;
}

}  // namespace corvane::singbox
