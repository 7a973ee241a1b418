// The user's choices (default node, route mode) kept in settings.json. The store holds only the
// file's path: every call reads or writes the whole file, so separate processes always see each
// other's latest save, and the last save wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::store {

// The record kept in the settings file.
struct Settings {
  // The default node; absent when none has been chosen. Not checked by the store.
  std::optional<std::int64_t> SelectedNodeID;
  // Normally "rule" or "global", but stored and returned unchanged.
  std::string RouteMode;
};

struct SettingsStore {
  // The full path of settings.json.
  std::string Path;

  // The saved settings. A missing file, an undecodable one and an empty or missing route mode
  // all give route mode "global" without an error; a member of the wrong JSON type is dropped
  // (so a valid default node survives a bad route mode, which then reads as "global"). Any other
  // read failure (no permission, a directory in the file's place) is returned.
  Result<Settings> Load() const;

  // Writes the settings as an indented JSON object followed by a line feed, an empty route mode
  // as "global", creating missing directories (0755) and a new file (0644); an existing file is
  // replaced as a whole (readers never see it half written) and keeps its mode.
  Result<void> Save(const Settings& settings) const;
};

}  // namespace corvane::store
