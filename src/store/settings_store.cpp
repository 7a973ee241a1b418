#include "store/settings_store.h"

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace corvane::store {
namespace {

constexpr const char* kDefaultRouteMode = "global";

}  // namespace

Result<Settings> SettingsStore::Load() const {
  auto content = files::ReadFile(Path, files::Links::kRefuse);
  if (!content) {
    if (IsNotExist(content.error())) return Settings{.RouteMode = kDefaultRouteMode};
    return Fail(content.error());
  }

  Settings settings;
  auto value = json::Parse(*content);
  if (!value) return Settings{.RouteMode = kDefaultRouteMode};
  auto fields = json::Fields::Of(*value);
  if (!fields) return Settings{.RouteMode = kDefaultRouteMode};
  // A wrong-typed member fails the decoding as a whole, but the members read before and after it
  // still land; a wrong-typed selected_node_id is left absent rather than guessed.
  fields->Read("selected_node_id", settings.SelectedNodeID);
  fields->Read("route_mode", settings.RouteMode);
  if (!fields->status() || settings.RouteMode.empty()) settings.RouteMode = kDefaultRouteMode;
  return settings;
}

Result<void> SettingsStore::Save(const Settings& settings) const {
  json::Object object;
  if (settings.SelectedNodeID) object.emplace_back("selected_node_id", *settings.SelectedNodeID);
  object.emplace_back("route_mode",
                      settings.RouteMode.empty() ? kDefaultRouteMode : settings.RouteMode);

  CORVANE_TRY(files::MkdirPrivate(filepath::Dir(Path), 0755));
  return files::WriteFileAtomic(Path, json::Write(object, {.indent = true}) + "\n", 0644,
                                files::ExistingMode::kKeep);
}

}  // namespace corvane::store
